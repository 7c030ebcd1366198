// A job's worker thread and its gate. The worker is created held at the
// gate; Resume lets it through, Pause holds it again at its next pass (the
// job passes between two packets); its end can be waited for from any thread.
//
// Threads: every call from any thread; one lock of its own, held only for
// the fields, never while the body runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

class TJobWorker {
 public:
  // Runs body on a new thread, held at the gate until Resume. The previous
  // worker, if any, is joined first.
  void Start(std::function<void()> body);
  // Waits while the gate is closed; true when it waited.
  bool Gate();
  // Closes the gate of a worker that runs; false when there is none or it
  // was closed already.
  bool Pause();
  // Opens the gate; false when it was open.
  bool Resume();
  bool Paused() const;
  // Microseconds the gate was closed, once it is open again: the first
  // caller after a pause takes them, later callers get 0.
  std::int64_t TakePause();
  // A worker was started and not yet joined.
  bool Started() const;
  // The worker's body has returned (or none was started).
  bool Done() const;
  // Waits up to the interval for the body to return; true when it has.
  bool WaitDone(std::chrono::milliseconds interval);
  // Joins the worker unless the caller is the worker itself.
  void Join();

 private:
  mutable std::mutex FLock;  // guards FGateClosed, FDone, FPausedAt
  std::condition_variable FGateCv, FDoneCv;
  bool FGateClosed = false;
  bool FDone = true;
  std::int64_t FPausedAt = 0;  // library clock when the gate closed
  mutable std::mutex FJoinLock;  // guards FThread: Stop and ReleaseWorker may join it from two threads
  std::jthread FThread;          // joined, never detached
};

}  // namespace qv
