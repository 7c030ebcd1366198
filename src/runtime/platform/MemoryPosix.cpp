/*
 * Takes aligned blocks from the C library's aligned_alloc, which std::free releases.
 */
#include <cstdlib>

#include "runtime/platform/Memory.h"

namespace qv::platform {

void* AlignedAlloc(std::size_t align, std::size_t size) noexcept { return std::aligned_alloc(align, size); }

void AlignedFree(void* p) noexcept { std::free(p); }

}  // namespace qv::platform
