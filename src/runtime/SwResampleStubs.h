// swresample: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

#define QV_SWRESAMPLE_ENTRY_POINTS(X) \
  X(swr_alloc) \
  X(swr_alloc_set_opts2) \
  X(swr_init) \
  X(swr_free) \
  X(swr_convert) \
  X(swr_convert_frame) \
  X(swr_set_compensation) \
  X(swr_set_channel_mapping) \
  X(swr_get_delay)

namespace qv {
namespace av {
QV_SWRESAMPLE_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

std::span<const TEntryPoint> SwResampleEntries() noexcept;
void SwResampleFixup(const std::string& libName, void* handle);
void SwResampleUnfix() noexcept;

}  // namespace qv
