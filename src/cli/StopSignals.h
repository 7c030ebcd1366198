// Ctrl-C and SIGTERM while a job runs: counted instead of ending the process, so
// the job can stop gracefully and write its trailer. A second Ctrl-C after
// Release() ends the process the usual way.
#pragma once

#include <csignal>

namespace qv::cli {

class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Whether a stop signal arrived.
  bool Raised() const;
  // Gives SIGINT back to its previous handler.
  void Release();

 private:
  struct sigaction FOldInt {};
  struct sigaction FOldTerm {};
  bool FReleased = false;
};

}  // namespace qv::cli
