// Aligned blocks: std::aligned_alloc where the C library has it.
#pragma once

#include <cstddef>

namespace qv::platform {

// size a multiple of align; nullptr when out of memory. Freed by AlignedFree only.
void* AlignedAlloc(std::size_t align, std::size_t size) noexcept;
void AlignedFree(void* p) noexcept;

}  // namespace qv::platform
