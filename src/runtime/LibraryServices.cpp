#include "runtime/LibraryServices.h"

#include "runtime/FFLog.h"
#include "runtime/vf_rotate.h"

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
    case TLibrary::avFilter:
      RegisterRotateFilter();
      break;
    default:  // "unicode:" needs no registration: callers attach its I/O (UnicodeProtocol.h)
      break;
  }
}

}  // namespace qv
