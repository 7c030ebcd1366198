#include "runtime/LibraryServices.h"

#include "runtime/FFLog.h"

namespace qv {

void RegisterLibraryServices(TLibrary lib, bool installLogger) {
  switch (lib) {
    case TLibrary::avUtil:
      if (installLogger) FFLogger().InstallAVLogCallback();
      break;
    case TLibrary::avCodec:
      // This library generation takes no lock manager; LockManagerCallback stays unregistered.
      FFLogger().Log(nullptr, TLogLevel::llDebug, "[lock manager] not registered: the libraries lock internally.");
      break;
    case TLibrary::avFilter:  // the system's own filters are registered here
    case TLibrary::avFormat:  // the "unicode" file protocol is registered here
    default:
      break;
  }
}

}  // namespace qv
