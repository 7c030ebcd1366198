/*
 * Gives the components default time-outs that are disabled under a tracer, and forwards library
 * loading to the process-wide loader.
 */
#include "runtime/FFBaseComponent.h"

#include <fstream>

namespace qv {

bool DebuggerAttached() {
  static const bool attached = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // From a line such as "TracerPid: 1234", substr(10) drops the tag and stol skips the
      // whitespace; 0 means no tracer.
      if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    }
    return false;
  }();
  return attached;
}

// A debugger stops the process for long stretches; time-outs would then fire.
TFFBaseComponent::TFFBaseComponent()
    : FReadTimeout(DebuggerAttached() ? 0 : 30000), FWriteTimeout(DebuggerAttached() ? 0 : 30000) {}

bool TFFBaseComponent::LoadLibrarySet(const std::string& APath, TLibraries set, std::string& errMsg) {
  TFFLoader& loader = FFLoader();
  // The path is set on the shared loader, so it stays in force for every later load.
  loader.SetLibraryPath(APath);
  if (loader.Load(set)) return true;
  errMsg = loader.LastErrMsg();
  return false;
}

bool TFFBaseComponent::LibrarySetLoaded(TLibraries set) { return FFLoader().Loaded(set); }

bool TFFBaseComponent::UnloadLibrarySet(TLibraries set) { return FFLoader().Unload(set); }

}  // namespace qv
