// avcodec: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

// An X-macro list: the same list expands into slot declarations with QV_DECLARE_SLOT and into
// table rows with QV_ENTRY_ROW. A name added here therefore gets both a slot and a row.
#define QV_AVCODEC_ENTRY_POINTS(X) \
  X(av_get_bits_per_sample) \
  X(av_get_audio_frame_duration2) \
  X(avcodec_align_dimensions2) \
  X(avcodec_alloc_context3) \
  X(avcodec_free_context) \
  X(avcodec_close) \
  X(avcodec_open2) \
  X(avcodec_parameters_alloc) \
  X(avcodec_parameters_free) \
  X(avcodec_parameters_copy) \
  X(avcodec_parameters_from_context) \
  X(avcodec_parameters_to_context) \
  X(avcodec_send_packet) \
  X(avcodec_receive_frame) \
  X(avcodec_send_frame) \
  X(avcodec_receive_packet) \
  X(avcodec_decode_subtitle2) \
  X(avcodec_encode_subtitle) \
  X(avsubtitle_free) \
  X(av_codec_iterate) \
  X(av_codec_is_encoder) \
  X(av_codec_is_decoder) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name) \
  X(avcodec_find_best_pix_fmt_of_list) \
  X(avcodec_flush_buffers) \
  X(avcodec_get_class) \
  X(avcodec_get_name) \
  X(avcodec_descriptor_get) \
  X(avcodec_string) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_ref) \
  X(av_packet_unref) \
  X(av_packet_move_ref) \
  X(av_packet_make_refcounted) \
  X(av_packet_rescale_ts) \
  X(av_packet_get_side_data) \
  X(av_new_packet) \
  X(av_bsf_get_by_name) \
  X(av_bsf_alloc) \
  X(av_bsf_init) \
  X(av_bsf_send_packet) \
  X(av_bsf_receive_packet) \
  X(av_bsf_free) \
  X(av_bsf_list_parse_str) \
  X(av_rdft_init) \
  X(av_rdft_calc) \
  X(av_rdft_end)

namespace qv {
namespace av {
// Declares one slot per name in qv::av, so calls such as av::avcodec_open2 go through whatever the
// slot is bound to.
QV_AVCODEC_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

// The table built from the same list, one row per name.
std::span<const TEntryPoint> AVCodecEntries() noexcept;
// Binds every slot in the table from the given library handle.
void AVCodecFixup(const std::string& libName, void* handle);
// Returns all slots to their unbound state; this cannot throw.
void AVCodecUnfix() noexcept;

}  // namespace qv
