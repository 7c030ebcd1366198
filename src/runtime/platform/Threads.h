// What the engine asks of the system about its own threads.
#pragma once

#include <cstdint>

namespace qv::platform {

// The system's id of the calling thread, as its tools show it.
std::uint64_t CurrentThreadId() noexcept;
// Lowers (positive) or raises (negative) the calling thread's priority on
// the nice scale; silently kept as it is where the system refuses.
void SetCurrentThreadNice(int nice) noexcept;
// The cores this process may run on (taskset, cgroups' cpusets, affinity masks).
int UsableCores() noexcept;

}  // namespace qv::platform
