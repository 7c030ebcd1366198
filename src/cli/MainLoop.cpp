#include "cli/MainLoop.h"

#include <chrono>

#include "runtime/MainThread.h"

namespace qv::cli {
TMainLoop::TMainLoop() {
  MainThread::SetWakeMainThread([state = FState] { state->Wake(false); });
}

TMainLoop::~TMainLoop() {
  MainThread::SetWakeMainThread(nullptr);
}

void TMainLoop::TWakeState::Wake(bool end) {
  {
    std::lock_guard g(lock);
    woken = true;
    done = done || end;
  }
  wake.notify_all();
}

void TMainLoop::Finish() { FState->Wake(true); }

bool TMainLoop::Run(const std::function<void()>& stop) {
  bool stopped = false;
  for (;;) {
    MainThread::CheckSynchronize();
    if (FStopSignals.Count() > 0 && !stopped) {
      stopped = true;
      FStopSignals.ReleaseInterrupt();  // a second Ctrl-C ends the process
      stop();
    }
    TWakeState& s = *FState;
    std::unique_lock lock(s.lock);
    if (s.done) break;
    // Signals cannot wake a condition variable: look at them now and then.
    s.wake.wait_for(lock, std::chrono::milliseconds(50), [&s] { return s.woken; });
    s.woken = false;
  }
  return stopped;
}

}  // namespace qv::cli
