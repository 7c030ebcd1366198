/*
 * Tests LockManagerCallback. It takes an owner's slot and an operation code and creates, obtains,
 * releases or destroys a mutex kept for that slot, logging each step. The fixture sends log lines
 * straight to a list on the logging thread at debug level, so the tests can compare the exact
 * texts. LockManagerNodeCount gives the number of nodes held. ShutdownLockManager drops them all,
 * after which every call returns 0 and changes nothing.
 */
#include "runtime/LockManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/FFLog.h"

namespace qv {
namespace {

class LockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines are handed over on the logging thread itself, so no main-thread pump is needed.
    logger.SetTriggerEventInMainThread(false);
    logger.SetLogLevel(TLogLevel::llDebug);
    logger.SetOnLog([this](const TLogSender* s, std::uint64_t, TLogLevel level, const std::string& msg) {
      std::lock_guard lock(mutex);
      lines.push_back({level, msg});
      // Lock-manager lines carry no sender.
      EXPECT_EQ(s, nullptr);
    });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, text] : lines) out.push_back(text);
    lines.clear();
    return out;
  }
  // The callback takes a plain int, so codes outside TLockOp, such as 7 below, can be passed.
  int Call(void** slot, TLockOp op) { return LockManagerCallback(slot, static_cast<int>(op)); }

  TFFLogger logger;
  std::mutex mutex;
  std::vector<std::pair<TLogLevel, std::string>> lines;
};

TEST_F(LockManagerTest, LifeCycleOfOneMutex) {
  void* slot = nullptr;
  EXPECT_EQ(Call(&slot, TLockOp::Create), 0);
  EXPECT_NE(slot, nullptr);
  EXPECT_EQ(Call(&slot, TLockOp::Create), -1);  // the first one stays usable
  EXPECT_EQ(Call(&slot, TLockOp::Obtain), 0);
  EXPECT_EQ(Call(&slot, TLockOp::Release), 0);
  // One node exists for the slot while its mutex lives.
  EXPECT_EQ(LockManagerNodeCount(), 1u);
  EXPECT_EQ(Call(&slot, TLockOp::Destroy), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(LockManagerNodeCount(), 0u);
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "[lock manager] mutex [1] created.", "[lock manager] error, mutex [1] already exist.",
                        "[lock manager] mutex [1] obtained.", "[lock manager] mutex [1] release.",
                        "[lock manager] mutex [1] destroyed."}));
}

TEST_F(LockManagerTest, UseWithoutCreateFailsAndKeepsTheNodeUntilDestroy) {
  void* slot = nullptr;
  // Obtain on an empty slot fails but still leaves a node, as the count shows; only Destroy
  // removes it.
  EXPECT_EQ(Call(&slot, TLockOp::Obtain), -1);
  EXPECT_EQ(Call(&slot, TLockOp::Release), -1);
  EXPECT_EQ(LockManagerNodeCount(), 1u);
  // An unknown code fails and leaves the node in place.
  EXPECT_EQ(LockManagerCallback(&slot, 7), -1);
  EXPECT_EQ(Call(&slot, TLockOp::Destroy), -1);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(LockManagerNodeCount(), 0u);
  EXPECT_EQ(Take(), (std::vector<std::string>{"[lock manager] error, mutex not available.",
                                              "[lock manager] error, mutex not available.",
                                              "[lock manager] error, invalid mutex operation 7.",
                                              "[lock manager] error, mutex not available."}));
}

TEST_F(LockManagerTest, OnlyTheOwnerReleasesAndTheMutexExcludes) {
  void* slot = nullptr;
  ASSERT_EQ(Call(&slot, TLockOp::Create), 0);
  ASSERT_EQ(Call(&slot, TLockOp::Obtain), 0);
  int fromOther = 0;
  // The other thread does not own the mutex, so its release fails with the system's "Operation not
  // permitted" text.
  std::thread([&] { fromOther = Call(&slot, TLockOp::Release); }).join();
  EXPECT_EQ(fromOther, -1);
  EXPECT_EQ(Take().back(), "[lock manager] error, could not release mutex [1]: Operation not permitted.");
  ASSERT_EQ(Call(&slot, TLockOp::Release), 0);
  Take();

  logger.SetLogLevel(TLogLevel::llInfo);  // debug lines are not delivered now
  int counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Reading, yielding and then writing counter gives lost updates unless Obtain excludes the
        // other threads; 4 threads of 1000 steps must reach exactly 4000.
        Call(&slot, TLockOp::Obtain);
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        Call(&slot, TLockOp::Release);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Call(&slot, TLockOp::Destroy), 0);
}

TEST_F(LockManagerTest, AfterShutdownEveryCallSucceedsWithoutTouchingAnything) {
  void* kept = nullptr;
  ASSERT_EQ(Call(&kept, TLockOp::Create), 0);
  void* const before = kept;
  ShutdownLockManager();
  EXPECT_EQ(LockManagerNodeCount(), 0u);
  EXPECT_EQ(kept, before);  // owners' slots are not touched
  void* fresh = nullptr;
  EXPECT_EQ(Call(&fresh, TLockOp::Obtain), 0);
  // Even an unknown code returns 0 after shutdown, and the slot stays null because nothing is
  // created.
  EXPECT_EQ(LockManagerCallback(&fresh, 9), 0);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(LockManagerNodeCount(), 0u);
}

}  // namespace
}  // namespace qv
