/*
 * TStopSignals installs a handler that only counts SIGINT and SIGTERM, keeping the old handlers.
 * Raised reads the shared count, Release hands SIGINT back once, and the destructor restores both
 * signals.
 */
#include "cli/StopSignals.h"

#include <pthread.h>

#include <atomic>

namespace qv::cli {
namespace {
std::atomic<int> gStops{0};
extern "C" void OnStopSignal(int) { gStops.fetch_add(1); }
}  // namespace

TStopSignals::TStopSignals() {
  // Reset so stops counted under an earlier instance do not count for this one.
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

TStopSignals::~TStopSignals() {
  Release();
  sigaction(SIGTERM, &FOldTerm, nullptr);
}

bool TStopSignals::Raised() const { return gStops.load() > 0; }

void TStopSignals::Release() {
  if (FReleased) return;
  FReleased = true;
  sigaction(SIGINT, &FOldInt, nullptr);
}

}  // namespace qv::cli
