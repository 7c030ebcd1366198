/*
 * Expands the swresample name list into name-to-slot rows; the fixup binds each slot from the
 * library handle and the unfix nulls them all.
 */
#include "runtime/SwResampleStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_SWRESAMPLE_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> SwResampleEntries() noexcept { return kEntries; }

void SwResampleFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
}

void SwResampleUnfix() noexcept {
  ResetEntries(kEntries);
}

}  // namespace qv
