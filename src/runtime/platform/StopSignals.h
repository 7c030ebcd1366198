// The user's ways of stopping a command-line job: Ctrl-C and a termination
// request; on Windows also Ctrl-Break and closing the console window.
#pragma once

namespace qv::platform {

// While one lives, those requests are counted instead of ending the process.
// One at a time.
class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Requests so far; any thread.
  int Count() const;
  // From now on Ctrl-C ends the process the usual way.
  void ReleaseInterrupt();
};

}  // namespace qv::platform
