// avfilter: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

#define QV_AVFILTER_ENTRY_POINTS(X) \
  X(av_filter_iterate) \
  X(avfilter_get_by_name) \
  X(avfilter_graph_alloc) \
  X(avfilter_graph_create_filter) \
  X(avfilter_graph_parse_ptr) \
  X(avfilter_graph_parse2) \
  X(avfilter_pad_get_type) \
  X(avfilter_graph_config) \
  X(avfilter_graph_free) \
  X(avfilter_graph_request_oldest) \
  X(avfilter_inout_alloc) \
  X(avfilter_inout_free) \
  X(avfilter_link) \
  X(av_buffersrc_add_frame_flags) \
  X(av_buffersink_get_frame) \
  X(av_buffersink_get_frame_flags) \
  X(av_buffersink_set_frame_size) \
  X(av_buffersink_get_time_base) \
  X(av_buffersink_get_format) \
  X(av_buffersink_get_w) \
  X(av_buffersink_get_h) \
  X(av_buffersink_get_sample_aspect_ratio) \
  X(av_buffersink_get_sample_rate) \
  X(av_buffersink_get_frame_rate) \
  X(av_buffersink_get_ch_layout)

namespace qv {
namespace av {
QV_AVFILTER_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

std::span<const TEntryPoint> AVFilterEntries() noexcept;
void AVFilterFixup(const std::string& libName, void* handle);
void AVFilterUnfix() noexcept;

}  // namespace qv
