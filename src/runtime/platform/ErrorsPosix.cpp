#include "runtime/platform/Errors.h"

namespace qv::platform {

// The systems built here number their errors as Linux does.
int LinuxErrorNumber(int e) noexcept { return e; }

}  // namespace qv::platform
