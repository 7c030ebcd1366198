/*
 * Tests MainThread::Synchronize, which runs a call on the main thread. Called on the main thread,
 * it runs the call at once. Called from a worker, it queues the call, invokes the wake set by
 * SetWakeMainThread, and blocks until CheckSynchronize on the main thread has run the call. An
 * exception thrown by the call reaches the waiting worker. PumpUntil drives the queue from the
 * test's own thread, which must be the main thread.
 */
#include "runtime/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

// Pumps the queue on this (main) thread until done(); the bound only ends a hang.
template <class Pred>
bool PumpUntil(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MainThread::CheckSynchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainThreadTest, RunsInlineOnTheMainThread) {
  ASSERT_TRUE(MainThread::IsMainThread());
  int ran = 0;
  MainThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // Nothing was queued, so CheckSynchronize returns false.
  EXPECT_FALSE(MainThread::CheckSynchronize());
}

TEST(MainThreadTest, WorkerWaitsUntilTheMainThreadHasRunTheCall) {
  std::atomic<int> wakes{0};
  MainThread::SetWakeMainThread([&] { ++wakes; });
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread worker([&] {
    EXPECT_FALSE(MainThread::IsMainThread());
    MainThread::Synchronize([&] { ranOnMain = MainThread::IsMainThread() && !returned; });
    returned = true;
  });
  // Wait for the wake without pumping: a pump here could already run the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (wakes == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(wakes, 0);
  // A pause with no pump; the worker must still be blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);  // nothing ran it yet
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain);
  // One queued call triggers exactly one wake.
  EXPECT_EQ(wakes, 1);
  MainThread::SetWakeMainThread(nullptr);
}

TEST(MainThreadTest, ExceptionReachesTheWaitingWorker) {
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      MainThread::Synchronize([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "handler failed");
}

TEST(MainThreadTest, CallsFromSeveralWorkersAllRunOnce) {
  constexpr int kWorkers = 4;
  std::atomic<int> finished{0};
  int total = 0;  // touched only on the main thread
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&, i] {
      // Each worker adds i+1 fifty times, and all 200 calls run once on the main thread, giving
      // 50*10 = 500.
      for (int k = 0; k < 50; ++k) MainThread::Synchronize([&, i] { total += i + 1; });
      ++finished;
    });
  ASSERT_TRUE(PumpUntil([&] { return finished == kWorkers; }));
  for (auto& w : workers) w.join();
  EXPECT_EQ(total, 50 * (1 + 2 + 3 + 4));
}

}  // namespace
}  // namespace qv
