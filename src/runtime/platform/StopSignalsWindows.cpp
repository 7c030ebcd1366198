#include <windows.h>

#include <atomic>
#include <csignal>

#include "runtime/platform/StopSignals.h"

namespace qv::platform {
namespace {
std::atomic<int> gStops{0};
std::atomic<bool> gIntReleased{false};
// Set when the job has stopped: closing the console waits for it.
HANDLE gStopped = nullptr;
void (*gOldTerm)(int) = SIG_DFL;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (gIntReleased.load()) return FALSE;  // the default handler ends the process
      gStops.fetch_add(1);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: the job gets the time the
      // system allows to stop and close its output properly.
      gStops.fetch_add(1);
      if (gStopped != nullptr) WaitForSingleObject(gStopped, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

extern "C" void OnTermSignal(int) { gStops.fetch_add(1); }
}  // namespace

TStopSignals::TStopSignals() {
  gStops = 0;
  gIntReleased = false;
  // One event for the process: a close handler may still be waiting on it.
  if (gStopped == nullptr) gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  else ResetEvent(gStopped);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  gOldTerm = std::signal(SIGTERM, OnTermSignal);
}

TStopSignals::~TStopSignals() {
  std::signal(SIGTERM, gOldTerm);
  if (gStopped != nullptr) SetEvent(gStopped);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

int TStopSignals::Count() const { return gStops.load(); }

void TStopSignals::ReleaseInterrupt() { gIntReleased = true; }

}  // namespace qv::platform
