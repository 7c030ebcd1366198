// Error numbers in the numbering of the engine's error texts.
#pragma once

namespace qv::platform {

// The C run-time's error number e (ENOENT, ENAMETOOLONG, ...) as Linux numbers
// it, which is how the table of error texts is keyed. Unknown numbers stay.
int LinuxErrorNumber(int e) noexcept;

}  // namespace qv::platform
