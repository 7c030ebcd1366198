/*
 * Counts SIGINT and SIGTERM in one atomic through a shared handler, keeping the previous actions
 * so that the destructor, or ReleaseInterrupt for SIGINT alone, can put them back.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "runtime/platform/StopSignals.h"

namespace qv::platform {
namespace {
std::atomic<int> gStops{0};
struct sigaction gOldInt {};
struct sigaction gOldTerm {};
bool gIntReleased = false;
extern "C" void OnStopSignal(int) { gStops.fetch_add(1); }
}  // namespace

TStopSignals::TStopSignals() {
  // Reset so each instance counts only the requests made during its own life.
  gStops = 0;
  gIntReleased = false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &gOldInt);
  sigaction(SIGTERM, &sa, &gOldTerm);
  // A mask inherited from the starting process must not swallow Ctrl-C.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

TStopSignals::~TStopSignals() {
  // ReleaseInterrupt has already put SIGINT's saved action back.
  if (!gIntReleased) sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
}

int TStopSignals::Count() const { return gStops.load(); }

void TStopSignals::ReleaseInterrupt() {
  sigaction(SIGINT, &gOldInt, nullptr);
  gIntReleased = true;
}

}  // namespace qv::platform
