// avdevice: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

#define QV_AVDEVICE_ENTRY_POINTS(X) \
  X(avdevice_register_all)

namespace qv {
namespace av {
QV_AVDEVICE_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

std::span<const TEntryPoint> AVDeviceEntries() noexcept;
void AVDeviceFixup(const std::string& libName, void* handle);
void AVDeviceUnfix() noexcept;

}  // namespace qv
