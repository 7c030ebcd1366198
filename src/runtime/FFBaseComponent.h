// Common base of the probing, encoder and log components.
#pragma once

#include <string>

#include "runtime/FFLoad.h"

namespace qv {

// Who sent a log line or an event; a small polymorphic base so that senders of
// several kinds can meet in one handler.
class TLogSender {
 public:
  virtual ~TLogSender() = default;
};

class TFFBaseComponent : public TLogSender {
 public:
  TFFBaseComponent();

  const std::string& Version() const { return FVersion; }
  // Milliseconds a library read/write may stall before it is aborted; <= 0: no limit.
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int Value) { FReadTimeout = Value; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int Value) { FWriteTimeout = Value; }

 protected:
  // The components' LoadAVLib/AVLibLoaded/UnloadAVLib over their own library set.
  // LoadLibrarySet copies the loader's message into errMsg on failure;
  // UnloadLibrarySet is refused while a member is pinned (the loader's LastErrMsg says so).
  static bool LoadLibrarySet(const std::string& APath, TLibraries set, std::string& errMsg);
  static bool LibrarySetLoaded(TLibraries set);
  static bool UnloadLibrarySet(TLibraries set);

 private:
  std::string FVersion = "4.5a";
  int FReadTimeout;
  int FWriteTimeout;
};

// Whether a tracer (debugger) is attached to the process; asked once.
bool DebuggerAttached();

}  // namespace qv
