#include "runtime/LibraryServices.h"

#include "runtime/FFLog.h"

namespace qv {

void RegisterLibraryServices(TLibrary lib, bool installLogger) {
  switch (lib) {
    case TLibrary::avUtil:
      if (installLogger) FFLogger().InstallAVLogCallback();
      break;
    case TLibrary::avCodec:   // the lock manager is registered here
    case TLibrary::avFilter:  // the system's own filters are registered here
    case TLibrary::avFormat:  // the "unicode" file protocol is registered here
    default:
      break;
  }
}

void UnregisterLibraryServices(TLibrary lib) noexcept {
  switch (lib) {
    case TLibrary::avCodec:  // the lock manager is unregistered here
    default:
      break;
  }
}

}  // namespace qv
