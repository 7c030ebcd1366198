// The command line's main loop while a job runs: it serves the job's calls to
// the main thread, sleeps otherwise, and turns the first Ctrl-C (or SIGTERM)
// (closing the console on Windows) into a graceful stop. A second Ctrl-C ends
// the process the usual way.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/platform/StopSignals.h"

namespace qv::cli {

class TMainLoop {
 public:
  // Takes over the main thread's wake-up hook and the stop signals.
  TMainLoop();
  ~TMainLoop();
  TMainLoop(const TMainLoop&) = delete;
  TMainLoop& operator=(const TMainLoop&) = delete;

  // Any thread: the job has ended; Run returns.
  void Finish();
  // Serves the main thread until Finish(); calls stop once on the first stop
  // signal. Returns whether it did.
  bool Run(const std::function<void()>& stop);

 private:
  // Shared with the wake-up hook: a job's thread may still be inside a copy
  // of the hook when the loop is gone.
  struct TWakeState {
    std::mutex lock;  // guards done and woken
    std::condition_variable wake;
    bool done = false;
    bool woken = false;
    void Wake(bool end);
  };
  std::shared_ptr<TWakeState> FState = std::make_shared<TWakeState>();
  platform::TStopSignals FStopSignals;
};

}  // namespace qv::cli
