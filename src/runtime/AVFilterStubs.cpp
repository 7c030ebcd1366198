/*
 * Builds the avfilter entry table from the shared list, then binds every slot to a library handle
 * or resets them all.
 */
#include "runtime/AVFilterStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_AVFILTER_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> AVFilterEntries() noexcept { return kEntries; }

void AVFilterFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
}

void AVFilterUnfix() noexcept {
  ResetEntries(kEntries);
}

}  // namespace qv
