#include "cli/MainLoop.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "runtime/MainThread.h"

namespace qv::cli {
namespace {
std::atomic<int> gStops{0};
extern "C" void OnStopSignal(int) { gStops.fetch_add(1); }
}  // namespace

TMainLoop::TMainLoop() {
  MainThread::SetWakeMainThread([state = FState] { state->Wake(false); });
  gStops = 0;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &FOldInt);
  sigaction(SIGTERM, &sa, &FOldTerm);
  // A mask inherited from the starting process must not swallow Ctrl-C.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

TMainLoop::~TMainLoop() {
  MainThread::SetWakeMainThread(nullptr);
  if (!FIntReleased) sigaction(SIGINT, &FOldInt, nullptr);
  sigaction(SIGTERM, &FOldTerm, nullptr);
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
    if (gStops.load() > 0 && !stopped) {
      stopped = true;
      sigaction(SIGINT, &FOldInt, nullptr);  // a second Ctrl-C ends the process
      FIntReleased = true;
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
