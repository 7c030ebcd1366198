// avformat: the entry points Quorvane calls, one slot each.
// The list below is the only place the names are written.
#pragma once

#include <span>
#include <string>

#include "runtime/FFmpegApi.h"
#include "runtime/StubBinding.h"

// An X-macro list: expanded with QV_DECLARE_SLOT it declares the slots, and with QV_ENTRY_ROW it
// builds the table rows, so both always hold the same names.
#define QV_AVFORMAT_ENTRY_POINTS(X) \
  X(av_codec_get_id) \
  X(av_codec_get_tag) \
  X(av_dump_format) \
  X(av_filename_number_test) \
  X(av_find_best_stream) \
  X(av_find_input_format) \
  X(av_get_packet) \
  X(av_guess_codec) \
  X(av_guess_format) \
  X(av_guess_frame_rate) \
  X(av_guess_sample_aspect_ratio) \
  X(av_demuxer_iterate) \
  X(av_muxer_iterate) \
  X(avio_enum_protocols) \
  X(av_interleaved_write_frame) \
  X(av_write_frame) \
  X(av_write_trailer) \
  X(av_pkt_dump_log2) \
  X(av_read_frame) \
  X(av_read_pause) \
  X(av_read_play) \
  X(av_seek_frame) \
  X(avformat_seek_file) \
  X(av_sdp_create) \
  X(av_new_program) \
  X(av_stream_get_end_pts) \
  X(avformat_alloc_context) \
  X(avformat_alloc_output_context2) \
  X(avformat_free_context) \
  X(avformat_close_input) \
  X(avformat_open_input) \
  X(avformat_find_stream_info) \
  X(avformat_new_stream) \
  X(av_stream_get_side_data) \
  X(av_stream_new_side_data) \
  X(avformat_write_header) \
  X(avformat_get_class) \
  X(avformat_query_codec) \
  X(avformat_network_init) \
  X(avformat_network_deinit) \
  X(avio_alloc_context) \
  X(avio_context_free) \
  X(avio_check) \
  X(avio_open) \
  X(avio_open2) \
  X(avio_close) \
  X(avio_closep) \
  X(avio_flush) \
  X(avio_read) \
  X(avio_write) \
  X(avio_seek) \
  X(avio_size) \
  X(avio_feof) \
  X(av_program_add_stream_index) \
  X(av_stream_get_codec_timebase) \
  X(av_disposition_from_string)

namespace qv {
namespace av {
// One slot per name in qv::av. The calls in the decoding code, such as av::av_read_frame, go
// through these slots.
QV_AVFORMAT_ENTRY_POINTS(QV_DECLARE_SLOT)
}  // namespace av

// The table built from the same list, one row per name.
std::span<const TEntryPoint> AVFormatEntries() noexcept;
// Binds the slots from the handle and then initialises network support.
void AVFormatFixup(const std::string& libName, void* handle);
// Deinitialises networking while its slot is still bound, then resets every slot.
void AVFormatUnfix() noexcept;

}  // namespace qv
