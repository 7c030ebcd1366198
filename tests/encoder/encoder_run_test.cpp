// Running tasks: thread counts, the order and content of termination events,
// stop, pause, main-thread delivery, failing tasks and long runs.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "DecoderView.h"
#include "EncoderTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;
using test::ProbeStreams;
using namespace std::chrono_literals;

class EncoderRunTest : public test::EncoderTest {};

TEST_F(EncoderRunTest, OneThreadRunsTasksOneAfterAnotherOnTheMainThread) {
  TFFEncoder e;
  events.Attach(e);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / std::to_string(i) + ".mkv"), i);
  // While a task reports, the others are either done or not started yet.
  std::vector<std::string> overlaps;
  e.SetOnProgress([&](TFFEncoder& s, const TProgressInfo& p) {
    for (int j = 0; j < s.TasksCount(); ++j) {
      if (j < p.TaskIndex && !s.FFmpegs(j).Terminated()) overlaps.push_back(std::to_string(j) + " not done");
      if (j != p.TaskIndex && s.FFmpegs(j).Converting()) overlaps.push_back(std::to_string(j) + " converting");
    }
    events.progress.push_back({p, MainThread::IsMainThread()});
  });
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {1, true, false}, {2, true, false}, {-1, true, false}}));
  for (const auto& t : events.Terms()) EXPECT_TRUE(t.onMain);
  EXPECT_TRUE(overlaps.empty()) << overlaps.front();
  ASSERT_FALSE(events.progress.empty());
  for (const auto& p : events.progress) EXPECT_TRUE(p.onMain);
  EXPECT_TRUE(e.Terminated());
  EXPECT_TRUE(e.Working());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ProbeStreams(dir / std::to_string(i) + ".mkv"), "mpeg4,video\nmp2,audio\n");
}

TEST_F(EncoderRunTest, TwoThreadsStartTwoTasksAndTheThirdWhenOneEnds) {
  TFFEncoder e;
  events.Attach(e);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AddPacedTask(e, dir / std::to_string(i) + ".mkv", true), i);
  bool thirdStartedAfterAnEnd = true;
  bool thirdReported = false;
  e.SetOnProgress([&](TFFEncoder& s, const TProgressInfo& p) {
    if (p.TaskIndex != 2 || thirdReported) return;
    thirdReported = true;
    thirdStartedAfterAnEnd = s.FFmpegs(0).Terminated() || s.FFmpegs(1).Terminated();
  });
  e.Start(2);
  EXPECT_TRUE(e.FFmpegs(0).Converting());
  EXPECT_TRUE(e.FFmpegs(1).Converting());
  EXPECT_FALSE(e.FFmpegs(2).Converting());
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_TRUE(thirdReported);
  EXPECT_TRUE(thirdStartedAfterAnEnd);
  const auto seq = Sequence();
  ASSERT_EQ(seq.size(), 4u);
  using Set = std::set<std::tuple<int, bool, bool>>;
  EXPECT_EQ(Set(seq.begin(), seq.begin() + 3), (Set{{0, true, false}, {1, true, false}, {2, true, false}}));
  EXPECT_EQ(seq.back(), std::make_tuple(-1, true, false));
}

TEST_F(EncoderRunTest, NoThreadsDeliversEverythingBeforeStartReturns) {
  TFFEncoder e;
  events.Attach(e);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / std::to_string(i) + ".mkv"), i);
  ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 2);  // no output: fails at its start
  const int threads = test::ThreadCount();
  e.Start(0);
  EXPECT_EQ(test::ThreadCount(), threads);
  EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {1, true, false}, {2, false, true}, {-1, true, false}}));
  EXPECT_EQ(events.Terms()[2].info.ExceptionMsg, "At least one output file must be specified");
  for (const auto& t : events.Terms()) EXPECT_TRUE(t.onMain);
  EXPECT_TRUE(e.Terminated());
}

TEST_F(EncoderRunTest, StopDuringTheFirstOfThreeEndsEveryTaskUnfinished) {
  TFFEncoder e;
  events.Attach(e);
  e.SetProgressInterval(100);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AddPacedTask(e, dir / std::to_string(i) + ".mkv"), i);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntil([&] { return !events.progress.empty(); }));
  e.Stop(true);
  EXPECT_FALSE(e.FFmpegs(0).Converting());
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, false, false}, {1, false, false}, {2, false, false}, {-1, true, false}}));
  // The stopped job still wrote its trailer.
  EXPECT_EQ(ProbeStreams(dir / "0.mkv"), "mpeg4,video\naac,audio\n");
  e.ClearTasks();
  EXPECT_FALSE(e.Working());
}

TEST_F(EncoderRunTest, PauseTwiceThenResumeOnceResumes) {
  TFFEncoder e;
  events.Attach(e);
  e.SetProgressInterval(100);
  ASSERT_EQ(AddPacedTask(e, dir / "o.mkv", true), 0);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntil([&] { return !events.progress.empty(); }));
  e.Pause();
  e.Pause();
  EXPECT_TRUE(e.Paused());
  EXPECT_TRUE(e.FFmpegs(0).Paused());
  e.Resume();
  EXPECT_FALSE(e.Paused());
  EXPECT_FALSE(e.FFmpegs(0).Paused());
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {-1, true, false}}));
}

TEST_F(EncoderRunTest, ATaskStartedWhilePausedWaitsForResume) {
  TFFEncoder e;
  events.Attach(e);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / std::to_string(i) + ".mkv"), i);
  // Task 0's last report comes after its last pause point: it still ends,
  // and its end starts task 1 during the pause.
  e.SetOnProgress([&](TFFEncoder& s, const TProgressInfo& p) {
    if (p.TaskIndex == 0 && p.FileIndex == -1) s.Pause();
  });
  e.Start(1);
  ASSERT_TRUE(events.PumpUntil([&] { return e.FFmpegs(1).Converting(); }));
  EXPECT_TRUE(e.Paused());
  EXPECT_TRUE(e.FFmpegs(1).Paused());
  e.Resume();
  EXPECT_FALSE(e.FFmpegs(1).Paused());
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {1, true, false}, {-1, true, false}}));
}

TEST_F(EncoderRunTest, EventsStayOnTheWorkerWhenAsked) {
  TFFEncoder e;
  events.Attach(e);
  e.SetTriggerEventInMainThread(false);
  ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "o.mkv"), 0);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded());
  ASSERT_FALSE(events.progress.empty());
  for (const auto& p : events.progress) EXPECT_FALSE(p.onMain);
  for (const auto& t : events.Terms()) EXPECT_FALSE(t.onMain);
}

TEST_F(EncoderRunTest, EventsCarryTheIndexAfterExchange) {
  TFFEncoder e;
  events.Attach(e);
  ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 0);  // no output
  ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "o.mkv"), 1);
  e.Exchange(0, 1);
  e.Start(0);
  EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {1, false, true}, {-1, true, false}}));
  for (const auto& p : events.progress) EXPECT_EQ(p.info.TaskIndex, 0);
}

TEST_F(EncoderRunTest, ATaskThatCannotStartLetsTheNextOneRun) {
  TFFEncoder e;
  events.Attach(e);
  ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 0);  // no output
  ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "1.mkv"), 1);
  ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "2.mkv"), 2);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, false, true}, {1, true, false}, {2, true, false}, {-1, true, false}}));
  EXPECT_EQ(events.Terms()[0].info.ExceptionMsg, "At least one output file must be specified");
  EXPECT_EQ(ProbeStreams(dir / "2.mkv"), "mpeg4,video\nmp2,audio\n");
}

TEST_F(EncoderRunTest, StartWithoutTasksEndsAtOnce) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    TFFEncoder e;
    events.terms.clear();
    events.Attach(e);
    e.Start(threads);
    ASSERT_TRUE(events.PumpUntilEnded());
    EXPECT_EQ(Sequence(), (Seq{{-1, true, false}}));
    EXPECT_TRUE(e.Terminated());
    e.ClearTasks();
    EXPECT_FALSE(e.Working());
  }
}

TEST_F(EncoderRunTest, WithoutATerminateHandlerTheRunStillEnds) {
  TFFEncoder e;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / std::to_string(i) + ".mkv"), i);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntil([&] { return e.Terminated(); }));
  EXPECT_EQ(ProbeStreams(dir / "1.mkv"), "mpeg4,video\nmp2,audio\n");
  e.ClearTasks();
}

TEST_F(EncoderRunTest, AThrowingTerminateHandlerDoesNotHoldUpTheFinalEvent) {
  TFFEncoder e;
  std::vector<int> seen;
  e.SetOnTerminate([&](TFFEncoder&, const TTerminateInfo& info) {
    seen.push_back(info.TaskIndex);
    if (info.TaskIndex == 0) throw std::runtime_error("handler failed");
  });
  for (int i = 0; i < 2; ++i) ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / std::to_string(i) + ".mkv"), i);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntil([&] { return !seen.empty() && seen.back() == -1; }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, -1}));
}

TEST_F(EncoderRunTest, ClearTasksIsRefusedWhileTheRunIsInProgress) {
  TFFEncoder e;
  events.Attach(e);
  ASSERT_EQ(AddPacedTask(e, dir / "o.mkv"), 0);
  e.Start(1);
  try {
    e.ClearTasks();
    ADD_FAILURE() << "ClearTasks was not refused";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Cannot ClearTasks while working.");
  }
  e.Stop(false);
  ASSERT_TRUE(events.PumpUntilEnded());
  e.ClearTasks();
  EXPECT_EQ(e.TasksCount(), 0);
}

TEST_F(EncoderRunTest, DestroyingARunningEncoderStopsItsTasks) {
  const int threads = test::ThreadCount();
  {
    TFFEncoder e;
    events.Attach(e);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AddPacedTask(e, dir / std::to_string(i) + ".mkv"), i);
    e.Start(2);
  }
  EXPECT_EQ(test::ThreadCount(), threads);
  MainThread::CheckSynchronize();
  EXPECT_TRUE(events.Terms().empty());
}

// Records like TEventLog::Attach and calls Stop(true) at the end of task 0;
// then notes each task's Finished as it was when that Stop returned.
void StopAtTheFirstEnd(TFFEncoder& e, test::TEventLog& events, std::vector<bool>& finishedAtStop) {
  e.SetOnTerminate([&events, &finishedAtStop](TFFEncoder& s, const TTerminateInfo& info) {
    {
      std::lock_guard g(events.lock);
      events.terms.push_back({info, MainThread::IsMainThread()});
    }
    events.changed.notify_all();
    if (info.TaskIndex != 0) return;
    s.Stop(true);
    for (int i = 0; i < s.TasksCount(); ++i) finishedAtStop.push_back(s.FFmpegs(i).Finished());
  });
}

TEST_F(EncoderRunTest, StopFromATerminateHandlerEndsTheRest) {
  // Without threads the handler runs inside Start, which still holds the
  // task's end; with one thread it runs on the main thread while task 1 runs.
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    std::vector<bool> finishedAtStop;
    TFFEncoder e;
    events.terms.clear();
    events.Attach(e);
    StopAtTheFirstEnd(e, events, finishedAtStop);
    ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "0.mkv"), 0);
    ASSERT_EQ(AddPacedTask(e, dir / "1.mkv"), 1);
    ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "2.mkv"), 2);
    {
      test::TWatchdog watchdog("Stop(true) in a termination handler", 60s);
      e.Start(threads);
      if (threads == 0) {
        EXPECT_TRUE(events.Ended());
      }
      ASSERT_TRUE(events.PumpUntilEnded());
    }
    EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {1, false, false}, {2, false, false}, {-1, true, false}}));
    for (const auto& t : events.Terms()) EXPECT_TRUE(t.onMain);
    EXPECT_EQ(finishedAtStop, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(e.FFmpegs(2).Finished());
    e.ClearTasks();
  }
}

TEST_F(EncoderRunTest, AWaitingStopFromAnotherThreadWaitsForARunWithoutThreads) {
  // Start(0) runs on a thread of its own and hands its progress events to the
  // main thread. A Stop(true) made on the main thread returns once the run
  // has ended; made inside a progress handler that Start's thread waits for,
  // it returns at once instead of waiting for itself.
  for (bool fromHandler : {false, true}) {
    SCOPED_TRACE(fromHandler ? "from a progress handler" : "from the main loop");
    TFFEncoder e;
    events.terms.clear();
    events.progress.clear();
    events.Attach(e);
    e.SetProgressInterval(100);
    bool terminatedAtReturn = false;
    if (fromHandler)
      e.SetOnProgress([&, stopped = false](TFFEncoder& enc, const TProgressInfo&) mutable {
        if (std::exchange(stopped, true)) return;
        enc.Stop(true);
        terminatedAtReturn = enc.Terminated();
      });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AddPacedTask(e, dir / (std::to_string(i) + ".mkv")), i);
    test::TWatchdog watchdog("a waiting Stop against Start(0) on another thread", 60s);
    std::thread runner([&e] { e.Start(0); });
    if (!fromHandler) {
      EXPECT_TRUE(events.PumpUntil([&] {
        std::lock_guard g(events.lock);
        return !events.progress.empty();
      }));
      e.Stop(true);
      terminatedAtReturn = e.Terminated();
    }
    EXPECT_TRUE(events.PumpUntilEnded());
    runner.join();
    EXPECT_EQ(terminatedAtReturn, !fromHandler);
    EXPECT_EQ(Sequence(), (Seq{{0, false, false}, {1, false, false}, {2, false, false}, {-1, true, false}}));
    e.ClearTasks();
  }
}

TEST_F(EncoderRunTest, StopAsTheFirstTaskEndsAnnouncesEachTaskOnce) {
  // The handler of task 0's end runs while its worker starts task 1 (on a
  // delivery thread, or on the main thread after the hand-off), so the Stop
  // it makes races that start. Repeated to give the race its chances.
  for (bool onMain : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(onMain ? "main thread, round " : "delivery thread, round ") + std::to_string(round));
      std::vector<bool> finishedAtStop;
      TFFEncoder e;
      events.terms.clear();
      e.SetTriggerEventInMainThread(onMain);
      StopAtTheFirstEnd(e, events, finishedAtStop);
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / (std::to_string(i) + ".mkv")), i);
      e.Start(1);
      ASSERT_TRUE(events.PumpUntilEnded());
      // No task ran after the Stop (one may have finished before it).
      std::vector<bool> finishedAtEnd;
      for (int i = 0; i < e.TasksCount(); ++i) finishedAtEnd.push_back(e.FFmpegs(i).Finished());
      EXPECT_EQ(finishedAtEnd, finishedAtStop);
      // Joins every delivery still on its way: a second event would be in the log now.
      e.ClearTasks();
      std::map<int, int> counts;
      for (const auto& t : events.Terms()) ++counts[t.info.TaskIndex];
      EXPECT_EQ(counts, (std::map<int, int>{{-1, 1}, {0, 1}, {1, 1}, {2, 1}}));
      const auto seq = Sequence();
      ASSERT_FALSE(seq.empty());
      EXPECT_EQ(seq.front(), std::make_tuple(0, true, false));
      EXPECT_EQ(seq.back(), std::make_tuple(-1, true, false));
    }
  }
}

TEST_F(EncoderRunTest, StoppingRepeatedlyAnnouncesTheWaitingTasksOnce) {
  // Stop without waiting, twice, then with: the tasks that never started get
  // their end announced by the first call; the others only wait for it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TFFEncoder e;
    events.terms.clear();
    events.Attach(e);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / (std::to_string(i) + ".mkv")), i);
    e.Start(1);
    e.Stop(false);
    e.Stop(false);
    e.Stop(true);
    ASSERT_TRUE(events.PumpUntilEnded());
    e.ClearTasks();
    std::map<int, int> counts;
    for (const auto& t : events.Terms()) ++counts[t.info.TaskIndex];
    EXPECT_EQ(counts, (std::map<int, int>{{-1, 1}, {0, 1}, {1, 1}, {2, 1}}));
  }
}

struct TEarlyCase {
  const char* name;
  bool pause;     // Pause at once, Resume later
  bool stop;      // then Stop(true)
  bool inMemory;  // input and output are streams (their transfers follow the stop rules too)
};

TEST_F(EncoderRunTest, PauseOrStopRightAfterStart) {
  // Re-encoding, so that the worker is still setting up (opening encoders,
  // writing the header) when the request comes. A stop there ends the job as
  // stopped, with a complete file; a pause only holds it.
  std::ifstream file(MediaFile("video_audio.mp4"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  const TEarlyCase cases[] = {
      {"pause, resume", true, false, false},
      {"pause, resume, streams", true, false, true},
      {"stop", false, true, false},
      {"stop, streams", false, true, true},
      {"pause, stop", true, true, false},
  };
  for (const TEarlyCase& c : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      TFFEncoder e;
      events.terms.clear();
      events.Attach(e);
      std::istringstream in(bytes);
      std::ostringstream outStream;
      // Files as the merge job writes them; the stream needs a format named.
      const std::string out = dir / (c.inMemory ? "early.mkv" : "early.mp4");
      const std::string options = "-c:v mpeg4 -q:v 5 -c:a aac";
      ASSERT_EQ(c.inMemory ? e.AddTask(in, "in.mp4") : e.AddTask(MediaFile("video_audio.mp4")), 0) << e.LastErrMsg();
      ASSERT_EQ(c.inMemory ? e.SetOutput(0, outStream, "out.mkv", "-f matroska " + options) : e.SetOutput(0, out, options),
                0)
          << e.LastErrMsg();
      e.Start(1);
      // Later each round, so that the request meets different set-up steps.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
      if (c.pause) {
        e.Pause();
        EXPECT_TRUE(e.FFmpegs(0).Paused());
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(round * 20);
        while (std::chrono::steady_clock::now() < until) {
          MainThread::CheckSynchronize();
          std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(events.Terms().empty());
      }
      if (c.stop) {
        e.Stop(true);
      } else {
        e.Resume();
      }
      ASSERT_TRUE(events.PumpUntilEnded());
      const auto terms = events.Terms();
      EXPECT_EQ(Sequence(), (Seq{{0, !c.stop, false}, {-1, true, false}})) << terms.front().info.ExceptionMsg;
      if (c.inMemory) {
        std::ofstream(out, std::ios::binary) << outStream.str();
      }
      if (c.stop) {
        // Perhaps without a single packet, which the probe does not take for
        // streams; but the file was written through to its end. A file that
        // got no packet at all is not kept.
        if (!c.inMemory && !std::filesystem::exists(out)) continue;
        std::ifstream written(out, std::ios::binary);
        std::string head(8, '\0');
        written.read(head.data(), 8);
        if (c.inMemory) {
          EXPECT_EQ(head.substr(0, 4), "\x1A\x45\xDF\xA3");
        } else {
          EXPECT_EQ(head.substr(4), "ftyp");
          EXPECT_EQ(test::Capture("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + out + "'"),
                    "mov,mp4,m4a,3gp,3g2,mj2\n");
        }
      } else {
        EXPECT_EQ(ProbeStreams(out), "mpeg4,video\naac,audio\n");
      }
    }
  }
}

TEST_F(EncoderRunTest, DecodersLetGoOfTheInputsWhenTheJobCloses) {
  TFFEncoder e;
  events.Attach(e);
  ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "o.mkv"), 0);
  ASSERT_EQ(e.AddInput(0, MediaFile("audio.mp3")), 1);
  TFFDecoder* first = e.Decoders(0, 0);
  TFFDecoder* second = e.Decoders(0, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(test::DecoderFileHandle(*first), e.InputFiles(0, 0));
  EXPECT_EQ(test::DecoderStreamCount(*first), 2);
  EXPECT_EQ(test::DecoderStreamCount(*second), 1);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, true, false}, {-1, true, false}}));
  // The engine closed its inputs; the decoders stay, without a file.
  EXPECT_EQ(e.InputFiles(0, 0), nullptr);
  ASSERT_EQ(e.Decoders(0, 0), first);
  ASSERT_EQ(e.Decoders(0, 1), second);
  EXPECT_EQ(test::DecoderFileHandle(*first), nullptr);
  EXPECT_EQ(test::DecoderFileHandle(*second), nullptr);
  EXPECT_EQ(test::DecoderStreamCount(*first), -1);
}

TEST_F(EncoderRunTest, EachTasksEndFollowsItsLastReportAndTheRunEndsLast) {
  // Two workers report and end at once; the ends travel through the delivery
  // queue, the reports do not. One log of both, in the order the handlers ran.
  for (bool onMain : {true, false}) {
    SCOPED_TRACE(onMain ? "main thread" : "workers");
    struct TEntry {
      bool end;
      int task;
      int file;
      bool onMain;
    };
    std::mutex lock;
    std::vector<TEntry> log;
    TFFEncoder e;
    e.SetTriggerEventInMainThread(onMain);
    e.SetProgressInterval(100);
    const auto note = [&](bool end, int task, int file) {
      std::lock_guard g(lock);
      log.push_back({end, task, file, MainThread::IsMainThread()});
    };
    e.SetOnProgress([&](TFFEncoder&, const TProgressInfo& p) { note(false, p.TaskIndex, p.FileIndex); });
    e.SetOnTerminate([&](TFFEncoder&, const TTerminateInfo& t) { note(true, t.TaskIndex, 0); });
    constexpr int kTasks = 6;
    for (int i = 0; i < kTasks; ++i)
      ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / ("q" + std::to_string(i) + ".mkv")), i);
    e.Start(2);
    ASSERT_TRUE(events.PumpUntil([&] {
      std::lock_guard g(lock);
      return !log.empty() && log.back().end && log.back().task == -1;
    }));
    e.ClearTasks();
    std::map<int, int> ends;
    std::map<int, int> lastFile;  // of each task's latest report
    for (std::size_t i = 0; i < log.size(); ++i) {
      const TEntry& x = log[i];
      EXPECT_EQ(x.onMain, onMain) << "entry " << i;
      if (!x.end) {
        EXPECT_EQ(ends[x.task], 0) << "a report of task " << x.task << " after its end";
        lastFile[x.task] = x.file;
        continue;
      }
      ++ends[x.task];
      if (x.task == -1) {
        EXPECT_EQ(i, log.size() - 1) << "the run's end before a task's";
      } else {
        EXPECT_EQ(lastFile.count(x.task), 1u) << "task " << x.task << " ended without a report";
        EXPECT_EQ(lastFile[x.task], -1) << "task " << x.task << " ended before its last report";
      }
    }
    std::map<int, int> once{{-1, 1}};
    for (int i = 0; i < kTasks; ++i) once[i] = 1;
    EXPECT_EQ(ends, once);
    EXPECT_EQ(ProbeStreams(dir / "q5.mkv"), "mpeg4,video\nmp2,audio\n");
  }
}

TEST_F(EncoderRunTest, ManyTasksInSequenceAndTwoAtATime) {
  const int threads = test::ThreadCount();
  TFFEncoder e;
  events.Attach(e);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / ("s" + std::to_string(i) + ".mkv")), i);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded(120s));
  Seq expected;
  for (int i = 0; i < 50; ++i) expected.emplace_back(i, true, false);
  expected.emplace_back(-1, true, false);
  EXPECT_EQ(Sequence(), expected);
  EXPECT_EQ(ProbeStreams(dir / "s49.mkv"), "mpeg4,video\nmp2,audio\n");
  e.ClearTasks();

  events.terms.clear();
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / ("t" + std::to_string(i) + ".mkv")), i);
  e.Start(2);
  ASSERT_TRUE(events.PumpUntilEnded(120s));
  const auto seq = Sequence();
  ASSERT_EQ(seq.size(), 11u);
  std::set<int> indices;
  for (std::size_t i = 0; i < 10; ++i) {
    indices.insert(std::get<0>(seq[i]));
    EXPECT_TRUE(std::get<1>(seq[i]));
  }
  EXPECT_EQ(indices.size(), 10u);
  EXPECT_EQ(*indices.begin(), 0);
  EXPECT_EQ(*indices.rbegin(), 9);
  EXPECT_EQ(std::get<0>(seq.back()), -1);
  e.ClearTasks();
  EXPECT_EQ(test::ThreadCount(), threads);
}

}  // namespace
}  // namespace qv
