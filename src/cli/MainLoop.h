// The command line's main loop while a job runs: it serves the job's calls to
// the main thread, sleeps otherwise, and turns the first Ctrl-C (or SIGTERM)
// into a graceful stop. A second Ctrl-C ends the process the usual way.
#pragma once

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>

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
  void Wake(bool end);

  std::mutex FLock;  // guards FDone and FWoken
  std::condition_variable FWake;
  bool FDone = false;
  bool FWoken = false;
  struct sigaction FOldInt {};
  struct sigaction FOldTerm {};
  bool FIntReleased = false;
};

}  // namespace qv::cli
