/*
 * Builds the avcodec entry table from the shared list, then binds every slot to a library handle
 * or resets them all.
 */
#include "runtime/AVCodecStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_AVCODEC_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> AVCodecEntries() noexcept { return kEntries; }

void AVCodecFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
}

void AVCodecUnfix() noexcept {
  ResetEntries(kEntries);
}

}  // namespace qv
