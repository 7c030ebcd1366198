// swscale: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

#define QV_SWSCALE_ENTRY_POINTS(X) \
  X(sws_get_class) \
  X(sws_getContext) \
  X(sws_getCachedContext) \
  X(sws_scale) \
  X(sws_freeContext)

namespace qv {
namespace av {
QV_SWSCALE_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

std::span<const TEntryPoint> SwScaleEntries() noexcept;
void SwScaleFixup(const std::string& libName, void* handle);
void SwScaleUnfix() noexcept;

}  // namespace qv
