// What Quorvane hands to a library once it is bound (the log callback, and the
// places where the lock manager, protocol and filter registrations belong).
#pragma once

#include "runtime/FFLoad.h"

namespace qv {

void RegisterLibraryServices(TLibrary lib, bool installLogger);
void UnregisterLibraryServices(TLibrary lib) noexcept;

}  // namespace qv
