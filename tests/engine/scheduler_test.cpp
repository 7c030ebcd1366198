// The stages' queue and scheduler on their own, with real threads: what a
// queue delivers and refuses, its limits, the input choice and the hold on a
// reader that runs ahead, a node's failure reaching the caller, pause and
// stop. Every wait is for an event; the bounds only end a test that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/sched/Scheduler.h"
#include "engine/sched/StreamQueue.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using TQueue = TStreamQueue<int>;

// A count that threads raise and tests wait on.
class TEvents {
 public:
  void Raise() {
    {
      std::lock_guard g(FLock);
      ++FCount;
    }
    FChanged.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock g(FLock);
    return FChanged.wait_for(g, 60s, [&] { return FCount >= count; });
  }
  int Count() {
    std::lock_guard g(FLock);
    return FCount;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

// Pops until the queue is drained or closed: "s:v" per item, "s:end" per end.
std::vector<std::string> PopAll(TQueue& q, TQueue::TPop& last) {
  std::vector<std::string> got;
  for (;;) {
    int s = -1, v = 0;
    last = q.Pop(s, v);
    if (last == TQueue::TPop::Item) got.push_back(std::to_string(s) + ":" + std::to_string(v));
    else if (last == TQueue::TPop::End) got.push_back(std::to_string(s) + ":end");
    else return got;
  }
}

TEST(StreamQueueTest, StreamsInterleavedKeepTheirOrderAndEndAfterTheirItems) {
  // A small queue, so the producer waits for the consumer many times over.
  TQueue q(3, TQueueLimits{2});
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      // Stream 2 ends early (its last item is 149): its later pushes are refused.
      EXPECT_EQ(q.Push(i % 3, int{i}), i % 3 != 2 || i < 150) << i;
      if (i == 150) q.End(2);
    }
    q.End(0);
    q.End(1);
  });
  TQueue::TPop last;
  const std::vector<std::string> got = PopAll(q, last);
  producer.join();
  EXPECT_EQ(last, TQueue::TPop::Drained);
  std::vector<int> lastOf(3, -1);
  std::vector<bool> ended(3, false);
  std::size_t items = 0;
  for (const std::string& g : got) {
    const int s = g[0] - '0';
    ASSERT_FALSE(ended[static_cast<std::size_t>(s)]) << "an item of stream " << s << " after its end";
    if (g.substr(2) == "end") {
      ended[static_cast<std::size_t>(s)] = true;
      continue;
    }
    const int v = std::stoi(g.substr(2));
    EXPECT_EQ(v % 3, s);
    EXPECT_GT(v, lastOf[static_cast<std::size_t>(s)]) << "stream " << s << " out of order";
    lastOf[static_cast<std::size_t>(s)] = v;
    ++items;
  }
  EXPECT_EQ(items, 67u + 67u + 50u);
  EXPECT_EQ(lastOf, (std::vector<int>{198, 199, 149}));
  EXPECT_EQ(ended, (std::vector<bool>{true, true, true}));
}

TEST(StreamQueueTest, EndFromEitherSide) {
  TQueue q(2, TQueueLimits{8});
  ASSERT_TRUE(q.Push(0, 1));
  ASSERT_TRUE(q.Push(1, 10));
  ASSERT_TRUE(q.Push(0, 2));
  ASSERT_TRUE(q.Push(1, 11));
  // The producer ends stream 0: its items still come, then its end; no more pushes.
  q.End(0);
  EXPECT_FALSE(q.Push(0, 3));
  // The consumer refuses stream 1: its queued items go, its pushes return at once.
  q.Refuse(1);
  EXPECT_FALSE(q.Push(1, 12));
  EXPECT_FALSE(q.Accepts(1));
  q.End(1);  // an end of a refused stream is not delivered
  EXPECT_EQ(q.Held(), std::make_pair(std::size_t{2}, std::size_t{0}));
  TQueue::TPop last;
  EXPECT_EQ(PopAll(q, last), (std::vector<std::string>{"0:1", "0:2", "0:end"}));
  EXPECT_EQ(last, TQueue::TPop::Drained);
}

TEST(StreamQueueTest, LimitsByItemsAndBytes) {
  struct TCase {
    TQueueLimits limits;
    std::vector<std::size_t> pushed;  // bytes of each item pushed first
    std::size_t next;                 // bytes of the next item
    bool room;
  };
  const TCase cases[] = {
      {{2}, {0}, 0, true},
      {{2}, {0, 0}, 0, false},
      {{100, 1000}, {600}, 400, true},
      {{100, 1000}, {600}, 401, false},
      {{100, 1000}, {}, 5000, true},  // a large item still goes into an empty queue
      {{100, 1000}, {300, 300, 300}, 200, false},
  };
  for (const TCase& c : cases) {
    TQueue q(1, c.limits);
    for (std::size_t b : c.pushed) ASSERT_TRUE(q.Push(0, 0, b));
    EXPECT_EQ(q.Room(c.next), c.room) << "items " << c.pushed.size() << ", next " << c.next;
  }
  // With threads: the producer never finds more than the limit queued.
  TQueue q(1, TQueueLimits{100, 1000});
  std::size_t most = 0;
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(q.Push(0, int{i}, 400));
      most = std::max(most, q.Held().second);
    }
    q.End(0);
  });
  TQueue::TPop last;
  EXPECT_EQ(PopAll(q, last).size(), 51u);
  producer.join();
  EXPECT_LE(most, 800u);
}

TEST(StreamQueueTest, CloseWakesABlockedPusherAndPopper) {
  TQueue full(1, TQueueLimits{1});
  ASSERT_TRUE(full.Push(0, 1));
  TEvents pushing;
  bool pushed = true;
  std::thread pusher([&] {
    pushing.Raise();
    pushed = full.Push(0, 2);
  });
  ASSERT_TRUE(pushing.WaitFor(1));
  full.Close();
  pusher.join();
  EXPECT_FALSE(pushed);

  TQueue empty(1, TQueueLimits{1});
  TEvents popping;
  TQueue::TPop got = TQueue::TPop::Item;
  std::thread popper([&] {
    popping.Raise();
    int s = 0, v = 0;
    got = empty.Pop(s, v);
  });
  ASSERT_TRUE(popping.WaitFor(1));
  empty.Close();
  popper.join();
  EXPECT_EQ(got, TQueue::TPop::Closed);

  // A refusal wakes a pusher of that stream too.
  TQueue refusing(2, TQueueLimits{1});
  ASSERT_TRUE(refusing.Push(1, 1));
  bool refused = true;
  TEvents waiting;
  std::thread other([&] {
    waiting.Raise();
    refused = !refusing.Push(1, 2);
  });
  ASSERT_TRUE(waiting.WaitFor(1));
  refusing.Refuse(1);
  other.join();
  EXPECT_TRUE(refused);
}

TEST(SchedulerTest, TheReaderIsToldWhichInputIsFurthestBehind) {
  TScheduler s;
  s.AddOutput(0, 0);  // outputs 0, 1 from input 0; 2 from input 1; 3 from input 2
  s.AddOutput(1, 0);
  s.AddOutput(2, 1);
  s.AddOutput(3, 2);
  s.Publish(0, 5.0);
  s.Publish(1, 1.0);
  s.Publish(2, 2.0);
  s.Publish(3, 3.0);
  EXPECT_EQ(s.NextInput(), 0);
  EXPECT_EQ(s.NextInput({1, 0, 0}), 1);  // input 0 has nothing ready now
  s.EndOutput(1);
  EXPECT_EQ(s.NextInput(), 1);
  s.EndInput(1);
  EXPECT_EQ(s.NextInput(), 2);
  s.EndOutput(3);
  EXPECT_EQ(s.NextInput(), 0);
  s.EndOutput(0);
  EXPECT_EQ(s.NextInput(), -1);
  s.ClearClocks();
  s.AddOutput(0, 3);
  EXPECT_EQ(s.NextInput(), 3);
  s.Stop();
  EXPECT_EQ(s.NextInput(), -1);
}

TEST(SchedulerTest, AReaderThatRunsAheadIsHeldUntilTheSlowestCatchesUp) {
  constexpr double kTolerance = 0.5, kStep = 0.2, kEnd = 4.0;
  TScheduler s(nullptr, kTolerance);
  s.AddOutput(0, 0);
  s.AddOutput(1, 1);
  std::mutex lock;
  double fast = 0;  // what reader 0 has published
  std::vector<double> heldAt;
  TEvents holds;
  s.SetOnHold([&](int input) {
    EXPECT_EQ(input, 0);
    {
      std::lock_guard g(lock);
      heldAt.push_back(fast);
    }
    holds.Raise();
  });
  std::thread reader([&] {
    for (double t = kStep; t <= kEnd + 1e-9; t += kStep) {
      if (!s.WaitTurn(0)) break;
      {
        std::lock_guard g(lock);
        fast = t;
      }
      s.Publish(0, t);
    }
    s.EndInput(0);
  });
  // Input 1 is read by this thread, slowly: a second at a time, each after reader 0 is held.
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(holds.WaitFor(second + 1));
    {
      std::lock_guard g(lock);
      // Held once more than the tolerance ahead, not later.
      EXPECT_GT(fast, second + kTolerance);
      EXPECT_LE(fast, second + kTolerance + kStep + 1e-9);
    }
    s.Publish(1, second + 1.0);
  }
  ASSERT_TRUE(holds.WaitFor(4));
  s.EndOutput(1);  // the slow stream takes no more: the reader goes on to its end
  reader.join();
  EXPECT_NEAR(fast, kEnd, 1e-9);
  EXPECT_EQ(holds.Count(), 4);
  // A reader with nothing left to read for, or after a stop, is let go.
  EXPECT_FALSE(s.WaitTurn(0));
  s.AddOutput(2, 2);
  s.AddOutput(3, 3);
  s.Publish(2, 9.0);
  TEvents held;
  s.SetOnHold([&](int) { held.Raise(); });
  bool turn = true;
  std::thread stopped([&] { turn = s.WaitTurn(2); });
  ASSERT_TRUE(held.WaitFor(1));
  s.Stop();
  stopped.join();
  EXPECT_FALSE(turn);
}

TEST(SchedulerTest, AReaderIsHeldByWhatItHasReadAndAfterAStopReadsOnToTheStopLine) {
  TScheduler s(nullptr, 0.1);
  s.AddOutput(0, 0);
  s.AddOutput(1, 1);
  // Input 0 has read 2 s that its decoders hold, nothing fed yet: it is ahead.
  s.ReadTo(0, 2.0);
  TEvents held;
  s.SetOnHold([&](int input) {
    EXPECT_EQ(input, 0);
    held.Raise();
  });
  bool turn = false;
  std::thread reader([&] { turn = s.WaitTurn(0); });
  ASSERT_TRUE(held.WaitFor(1));
  // The slowest stream's reader is never held; what it reads lets the other go.
  EXPECT_TRUE(s.WaitTurn(1));
  s.ReadTo(1, 1.95);
  reader.join();
  EXPECT_TRUE(turn);
  EXPECT_EQ(held.Count(), 1);
  // Stopped: a reader behind the furthest stream reads on to it, then is let go.
  s.ReadTo(1, 1.5);
  s.Stop();
  EXPECT_FALSE(s.WaitTurn(0));
  EXPECT_TRUE(s.WaitTurn(1));
  s.ReadTo(1, 2.0);
  EXPECT_FALSE(s.WaitTurn(1));
  EXPECT_EQ(held.Count(), 1);
}

// A node that records what it takes; throws at the item failAt.
struct TRecorder {
  std::vector<int> taken;  // item times; guarded by the work lock when there is one
  std::vector<int> finished;
  std::thread::id thread;
  int failAt = -1;
  TEvents* takes = nullptr;
  std::unique_ptr<TNode> Node() {
    return std::make_unique<TFunctionNode>(
        [this](int, TStageItem& item) {
          thread = std::this_thread::get_id();
          if (item.time == failAt) throw std::runtime_error("the encoder failed at " + std::to_string(failAt));
          taken.push_back(static_cast<int>(item.time));
          if (takes != nullptr) takes->Raise();
        },
        [this](int stream) { finished.push_back(stream); });
  }
};

TStageItem Item(int time) {
  TStageItem item;
  item.time = time;
  return item;
}

TEST(SchedulerTest, InlineAndThreadedRunTheSameNodes) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "threads" : "inline");
    std::mutex work;
    std::unique_lock hold(work);  // as the engine's job thread holds its records
    TScheduler s(&work);
    TRecorder a, b;
    const int na = s.AddNode(a.Node(), 1, TQueueLimits{2});
    const int nb = s.AddNode(b.Node(), 2, TQueueLimits{2});
    s.Start(threads);
    EXPECT_EQ(s.Threaded(), threads);
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(s.Push(na, 0, Item(i)));
      EXPECT_TRUE(s.Push(nb, i % 2, Item(100 + i)));
      // Read under the work lock, as the nodes write under it.
      if (!threads) {
        EXPECT_EQ(a.taken.size(), static_cast<std::size_t>(i + 1));
      }
    }
    s.EndStream(nb, 1);
    EXPECT_FALSE(s.Push(nb, 1, Item(999)));
    s.Finish();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(a.taken, expected);
    EXPECT_EQ(b.taken.size(), 20u);
    EXPECT_EQ(a.finished, std::vector<int>{0});
    EXPECT_EQ(b.finished, (std::vector<int>{1, 0}));
    EXPECT_EQ(a.thread == std::this_thread::get_id(), !threads);
  }
}

TEST(SchedulerTest, ANodesFailureReachesTheCallersThread) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "threads" : "inline");
    std::mutex work;
    std::unique_lock hold(work);
    TScheduler s(&work);
    TRecorder failing, other;
    failing.failAt = 3;
    const int nf = s.AddNode(failing.Node(), 1, TQueueLimits{1});
    const int no = s.AddNode(other.Node(), 1, TQueueLimits{1});
    s.Start(threads);
    std::string message;
    try {
      // The producer is not left waiting on the failed node's full queue.
      for (int i = 0; i < 1000; ++i) {
        if (!s.Push(nf, 0, Item(i))) break;
        s.Push(no, 0, Item(i));
      }
      s.Finish();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "the encoder failed at 3");
    EXPECT_EQ(failing.taken, (std::vector<int>{0, 1, 2}));
    s.Abort();
    EXPECT_TRUE(failing.finished.empty());
  }
}

TEST(SchedulerTest, PauseHoldsTheStagesAndStopLetsThemFinish) {
  std::mutex work;
  std::unique_lock hold(work);
  TScheduler s(&work);
  TRecorder r;
  TEvents takes;
  r.takes = &takes;
  const int n = s.AddNode(r.Node(), 1, TQueueLimits{8});
  TEvents gate;
  s.SetOnGate([&] { gate.Raise(); });
  s.Start(true);
  ASSERT_TRUE(s.Push(n, 0, Item(0)));
  s.Pause();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s.Push(n, 0, Item(i)));
  // The stage holds at the gate, with the records' lock let go of.
  hold.unlock();
  ASSERT_TRUE(gate.WaitFor(1));
  hold.lock();
  EXPECT_LE(r.taken.size(), 1u);
  s.Resume();
  hold.unlock();
  ASSERT_TRUE(takes.WaitFor(4));
  hold.lock();
  // Paused again with nothing queued: the stage holds at its next item.
  s.Pause();
  ASSERT_TRUE(s.Push(n, 0, Item(4)));
  hold.unlock();
  ASSERT_TRUE(gate.WaitFor(2));
  hold.lock();
  EXPECT_EQ(r.taken.size(), 4u);
  // A stop opens the gate for good: the stage finishes what it was handed.
  s.Stop();
  EXPECT_TRUE(s.Stopped());
  s.Pause();
  ASSERT_TRUE(s.Push(n, 0, Item(5)));
  s.Finish();
  EXPECT_EQ(r.taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.finished, std::vector<int>{0});
  EXPECT_EQ(gate.Count(), 2);
}

}  // namespace
}  // namespace qv
