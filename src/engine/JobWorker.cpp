/*
 * Runs a job body on one worker thread that starts held at a gate. Start closes the gate and
 * clears the done flag before the thread exists, so the body's first Gate call blocks until
 * Resume. When the body returns, it sets the done flag and wakes WaitDone.
 */
#include "engine/JobWorker.h"

#include "runtime/AVUtilStubs.h"

namespace qv {

void TJobWorker::Start(std::function<void()> body) {
  // The old worker is joined before the flags are reset, so its body's end cannot mark the new
  // worker done.
  Join();
  {
    std::lock_guard lock(FLock);
    FDone = false;
    FGateClosed = true;
  }
  std::lock_guard joining(FJoinLock);
  FThread = std::jthread([this, body = std::move(body)] {
    body();
    {
      std::lock_guard lock(FLock);
      FDone = true;
    }
    FDoneCv.notify_all();
  });
}

bool TJobWorker::Gate() {
  std::unique_lock lock(FLock);
  if (!FGateClosed) return false;
  FGateCv.wait(lock, [this] { return !FGateClosed; });
  return true;
}

bool TJobWorker::Pause() {
  std::lock_guard lock(FLock);
  if (FDone || FGateClosed) return false;
  FGateClosed = true;
  FPausedAt = av::av_gettime();
  return true;
}

bool TJobWorker::Resume() {
  {
    std::lock_guard lock(FLock);
    if (!FGateClosed) return false;
    FGateClosed = false;
  }
  FGateCv.notify_all();
  return true;
}

bool TJobWorker::Paused() const {
  std::lock_guard lock(FLock);
  return FGateClosed && !FDone;
}

std::int64_t TJobWorker::TakePause() {
  std::lock_guard lock(FLock);
  // Zero while the gate is still closed, so a pause is counted only after Resume.
  const std::int64_t paused = FPausedAt != 0 && !FGateClosed ? av::av_gettime() - FPausedAt : 0;
  if (paused > 0) FPausedAt = 0;
  return paused;
}

bool TJobWorker::Started() const {
  std::lock_guard lock(FJoinLock);
  return FThread.joinable();
}

bool TJobWorker::Done() const {
  std::lock_guard lock(FLock);
  return FDone;
}

bool TJobWorker::WaitDone(std::chrono::milliseconds interval) {
  std::unique_lock lock(FLock);
  return FDoneCv.wait_for(lock, interval, [this] { return FDone; });
}

void TJobWorker::Join() {
  std::lock_guard lock(FJoinLock);
  // A thread that joins itself throws std::system_error instead of returning.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

}  // namespace qv
