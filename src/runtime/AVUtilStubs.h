// avutil: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

// An X-macro: each user passes its own macro X, which is expanded once per name. The slot
// declarations below and the entry table in the .cpp therefore come from this one list in the same
// order and cannot drift apart. Adding a name adds both its slot and its binding, so the avutil
// file must export it; the loader treats a library lacking an export as a load failure.
#define QV_AVUTIL_ENTRY_POINTS(X) \
  X(av_version_info) \
  X(av_log) \
  X(av_log_default_callback) \
  X(av_log_get_level) \
  X(av_log_set_callback) \
  X(av_log_set_level) \
  X(av_default_item_name) \
  X(av_malloc) \
  X(av_mallocz) \
  X(av_realloc) \
  X(av_realloc_f) \
  X(av_fast_malloc) \
  X(av_fast_realloc) \
  X(av_free) \
  X(av_freep) \
  X(av_strdup) \
  X(av_strlcpy) \
  X(av_strstart) \
  X(av_dict_get) \
  X(av_dict_set) \
  X(av_dict_set_int) \
  X(av_dict_copy) \
  X(av_dict_free) \
  X(av_dict_count) \
  X(av_opt_find) \
  X(av_opt_next) \
  X(av_opt_child_class_iterate) \
  X(av_opt_set) \
  X(av_opt_set_int) \
  X(av_opt_set_double) \
  X(av_opt_set_bin) \
  X(av_opt_get) \
  X(av_opt_get_int) \
  X(av_opt_get_double) \
  X(av_opt_ptr) \
  X(av_opt_set_defaults) \
  X(av_opt_set_dict) \
  X(av_parse_time) \
  X(av_parse_video_rate) \
  X(av_parse_video_size) \
  X(av_compare_ts) \
  X(av_gcd) \
  X(av_reduce) \
  X(av_rescale) \
  X(av_rescale_q) \
  X(av_rescale_q_rnd) \
  X(av_find_nearest_q_idx) \
  X(av_d2q) \
  X(av_gettime) \
  X(av_gettime_relative) \
  X(av_get_media_type_string) \
  X(av_get_picture_type_char) \
  X(av_get_pix_fmt) \
  X(av_get_pix_fmt_name) \
  X(av_get_pix_fmt_string) \
  X(av_pix_fmt_desc_get) \
  X(av_pix_fmt_get_chroma_sub_sample) \
  X(av_find_best_pix_fmt_of_2) \
  X(av_get_sample_fmt) \
  X(av_get_sample_fmt_name) \
  X(av_get_sample_fmt_string) \
  X(av_get_bytes_per_sample) \
  X(av_sample_fmt_is_planar) \
  X(av_get_packed_sample_fmt) \
  X(av_samples_get_buffer_size) \
  X(av_channel_layout_default) \
  X(av_channel_layout_copy) \
  X(av_channel_layout_uninit) \
  X(av_channel_layout_describe) \
  X(av_image_check_size) \
  X(av_image_copy) \
  X(av_image_alloc) \
  X(av_image_fill_arrays) \
  X(av_image_get_buffer_size) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_ref) \
  X(av_frame_unref) \
  X(av_frame_move_ref) \
  X(av_frame_clone) \
  X(av_frame_copy_props) \
  X(av_frame_get_buffer) \
  X(av_frame_make_writable) \
  X(av_fifo_alloc2) \
  X(av_fifo_write) \
  X(av_fifo_read) \
  X(av_fifo_can_read) \
  X(av_fifo_grow2) \
  X(av_fifo_freep2) \
  X(av_audio_fifo_alloc) \
  X(av_audio_fifo_free) \
  X(av_audio_fifo_write) \
  X(av_audio_fifo_read) \
  X(av_audio_fifo_size) \
  X(av_dynarray_add_nofree) \
  X(av_channel_layout_compare) \
  X(av_channel_layout_channel_from_index) \
  X(av_samples_set_silence) \
  X(av_display_rotation_get) \
  X(av_display_rotation_set) \
  X(av_tx_init) \
  X(av_tx_uninit)

namespace qv {
namespace av {
// Expands to one slot per name in namespace av, and callers write av::av_malloc and so on; these
// reach the library only after the loader has bound avutil.
QV_AVUTIL_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

// The table in list order, read through the avutil row of the loader's item table.
std::span<const TEntryPoint> AVUtilEntries() noexcept;
// Passes libName and handle to BindEntries over the whole table; TFFLoader::Load calls it as the
// avutil Fixup, catches a std::runtime_error and resets the table.
void AVUtilFixup(const std::string& libName, void* handle);
// Resets every slot in the table; the loader's Release calls it before closing the library handle,
// so no slot is left pointing into an unmapped file.
void AVUtilUnfix() noexcept;

}  // namespace qv
