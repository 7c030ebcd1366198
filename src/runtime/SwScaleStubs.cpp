/*
 * Expands the swscale name list into name-to-slot rows; the fixup binds each slot from the library
 * handle and the unfix nulls them all.
 */
#include "runtime/SwScaleStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_SWSCALE_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> SwScaleEntries() noexcept { return kEntries; }

void SwScaleFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
}

void SwScaleUnfix() noexcept {
  ResetEntries(kEntries);
}

}  // namespace qv
