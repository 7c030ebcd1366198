#include "runtime/AVDeviceStubs.h"

namespace qv {
namespace {
const TEntryPoint kEntries[] = {QV_AVDEVICE_ENTRY_POINTS(QV_ENTRY_ROW)};
}  // namespace

std::span<const TEntryPoint> AVDeviceEntries() noexcept { return kEntries; }

void AVDeviceFixup(const std::string& libName, void* handle) {
  BindEntries(handle, libName, kEntries);
  av::avdevice_register_all();  // device (de)muxers appear only after this
}

void AVDeviceUnfix() noexcept {
  ResetEntries(kEntries);
}

}  // namespace qv
