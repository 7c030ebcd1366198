/*
 * Binds the avformat slots and starts network support. Unbinding calls deinit first, only when
 * that slot is bound, and only then resets the slots.
 */
#include "runtime/AVFormatStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_AVFORMAT_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> AVFormatEntries() noexcept { return kEntries; }

void AVFormatFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
  av::avformat_network_init();
}

void AVFormatUnfix() noexcept {
  if (av::avformat_network_deinit) av::avformat_network_deinit();
  ResetEntries(kEntries);
}

}  // namespace qv
