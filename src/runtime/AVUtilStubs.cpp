/*
 * Builds the avutil entry table from the shared name list and hands it to the generic bind and
 * reset helpers.
 */
#include "runtime/AVUtilStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_AVUTIL_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> AVUtilEntries() noexcept { return kEntries; }

void AVUtilFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
}

void AVUtilUnfix() noexcept {
  ResetEntries(kEntries);
}

}  // namespace qv
