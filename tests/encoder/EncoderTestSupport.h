// Running encoder jobs in tests: a main loop that pumps the main-thread
// hand-off, a recorder of termination and progress events, temporary folders
// and ffprobe as an independent judge of what was written.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "encoder/FFEncode.h"
#include "runtime/FFLog.h"
#include "runtime/MainThread.h"

namespace qv::test {

using namespace std::chrono_literals;

class TTempDir {
 public:
  TTempDir() {
    static std::atomic<int> made{0};
    FPath = std::filesystem::temp_directory_path() /
            ("qv-enc-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath);
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

 private:
  std::filesystem::path FPath;
};

// What the handlers saw, in delivery order, with the delivering thread.
struct TEventLog {
  struct TTerm {
    TTerminateInfo info;
    bool onMain;
  };
  struct TProgress {
    TProgressInfo info;
    bool onMain;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TTerm> terms;
  std::vector<TProgress> progress;

  void Attach(TFFEncoder& e) {
    e.SetOnTerminate([this](TFFEncoder&, const TTerminateInfo& info) {
      {
        std::lock_guard g(lock);
        terms.push_back({info, MainThread::IsMainThread()});
      }
      changed.notify_all();
    });
    e.SetOnProgress([this](TFFEncoder&, const TProgressInfo& info) {
      {
        std::lock_guard g(lock);
        progress.push_back({info, MainThread::IsMainThread()});
      }
      changed.notify_all();
    });
  }
  std::vector<TTerm> Terms() {
    std::lock_guard g(lock);
    return terms;
  }
  bool Ended() {
    std::lock_guard g(lock);
    return !terms.empty() && terms.back().info.TaskIndex == -1;
  }
  // The test's main loop: serves the hand-off until done() holds. Bounded, so
  // a run that hangs fails the test instead of hanging it.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      MainThread::CheckSynchronize();
      if (done()) return true;
      std::unique_lock g(lock);
      changed.wait_for(g, 2ms);
    }
    return false;
  }
  bool PumpUntilEnded(std::chrono::seconds limit = 60s) {
    return PumpUntil([this] { return Ended(); }, limit);
  }
};

// ffprobe's view of a file: one "codec,type" line per stream.
inline std::string ProbeStreams(const std::string& path) {
  return Capture("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + path + "'");
}

// Threads of this process. ThreadSanitizer's runtime adds a thread of its own
// when the program starts its first one: started here first, it is in every count.
inline int ThreadCount() {
#if defined(__SANITIZE_THREAD__)
  [[maybe_unused]] static const bool runtimeThreadUp = (std::thread([] {}).join(), true);
#endif
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Ends the process with a message when a call under test has not returned in
// time: a deadlock fails the test instead of hanging it.
class TWatchdog {
 public:
  TWatchdog(std::string what, std::chrono::seconds limit)
      : FThread([this, what = std::move(what), limit] {
          std::unique_lock g(FLock);
          if (!FDone.wait_for(g, limit, [this] { return FDisarmed; })) {
            std::fprintf(stderr, "deadlock: %s did not return within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard g(FLock);
      FDisarmed = true;
    }
    FDone.notify_all();
    FThread.join();
  }

 private:
  std::mutex FLock;
  std::condition_variable FDone;
  bool FDisarmed = false;
  std::thread FThread;  // last: starts when the rest is set
};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadSystemLibraries());
    FFLogger().SetTriggerEventInMainThread(false);
    MainThread::SetWakeMainThread([this] { events.changed.notify_all(); });
  }
  void TearDown() override { MainThread::SetWakeMainThread(nullptr); }

  // Index, Finished and Exception of each termination event, in order.
  using Seq = std::vector<std::tuple<int, bool, bool>>;
  Seq Sequence() {
    Seq seq;
    for (const auto& t : events.Terms()) seq.emplace_back(t.info.TaskIndex, t.info.Finished, t.info.Exception);
    return seq;
  }

  // A stream-copy task of input to dir/out; its index, or a failed assertion.
  int AddCopyTask(TFFEncoder& e, const std::string& input, const std::string& out,
                  const std::string& inputOptions = "") {
    const int index = e.AddTask(input, inputOptions);
    EXPECT_GE(index, 0) << e.LastErrMsg();
    if (index < 0) return index;
    EXPECT_EQ(e.SetOutput(index, out, "-c copy"), 0) << e.LastErrMsg();
    return index;
  }
  // A copy paced at real time, still running when the test acts (two
  // seconds; short: 0.4 s).
  int AddPacedTask(TFFEncoder& e, const std::string& out, bool shortClip = false) {
    return AddCopyTask(e, MediaFile(shortClip ? "short_av.mkv" : "video_audio.mp4"), out, "-re");
  }

  TEventLog events;
  TTempDir dir;
};

}  // namespace qv::test
