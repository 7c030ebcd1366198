// What Quorvane hands to a library once it is bound: the log callback, and the
// places where the protocol and filter registrations belong. Nothing needs
// undoing at unload on this library generation.
#pragma once

#include "runtime/FFLoad.h"

namespace qv {

void RegisterLibraryServices(TLibrary lib, bool installLogger);

}  // namespace qv
