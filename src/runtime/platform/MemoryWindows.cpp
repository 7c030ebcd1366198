#include <malloc.h>

#include "runtime/platform/Memory.h"

namespace qv::platform {

// The Microsoft C run-time has no aligned_alloc; its aligned blocks need their own free.
void* AlignedAlloc(std::size_t align, std::size_t size) noexcept { return _aligned_malloc(size, align); }

void AlignedFree(void* p) noexcept { _aligned_free(p); }

}  // namespace qv::platform
