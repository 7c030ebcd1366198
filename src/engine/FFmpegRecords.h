// The transcoding engine's working records: input and output files and
// streams, the per-file option context, its per-stream values and maps, the
// engine's global settings and one row of the option table.
//
// Ownership: every table, text, dictionary and library object reachable from
// these records is owned by the record that holds it (RAII handles), except
// the fields marked "borrowed". Streams belong to their file's context.
//
// Texts: a std::string field holds text that is always there (possibly
// empty); a std::optional<std::string> field is "none" when empty-handed.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/FFUtils.h"
#include "engine/FilterGraphs.h"
#include "engine/FunctionRef.h"
#include "engine/SetupFailure.h"
#include "engine/SharedCount.h"
#include "engine/stages/AudioChain.h"
#include "engine/stages/Decoder.h"
#include "engine/stages/Demuxer.h"
#include "engine/stages/VideoChain.h"
#include "runtime/AvHandles.h"
#include "runtime/CustomIO.h"
#include "runtime/FFBaseComponent.h"
#include "runtime/FFmpegApi.h"

namespace qv {

class TCustomFFmpeg;

// One value of a per-stream option, of the row's value type: the text of a
// string row, int for bool and int rows, int64 for int64 and time rows, float,
// double. Readers take it with std::get of the type their row stores.
using TSpecOptValue = std::variant<std::string, int, std::int64_t, float, double>;

struct TSpecifierOpt {
  std::string specifier;  // text after the first colon of the option name; "" for all streams
  TSpecOptValue u;
};

struct TStreamMap {
  std::string label;  // "[label]": an output of a -filter_complex graph; the indexes are unused
  int disabled = 0;
  int file_index = 0;
  int stream_index = 0;
  int sync_file_index = 0;
  int sync_stream_index = 0;
};

// file_idx = stream_idx = channel_idx = -1: a muted channel; ofile_idx and
// ostream_idx -1: any output.
struct TAudioChannelMap {
  int file_idx = 0;
  int stream_idx = 0;
  int channel_idx = 0;
  int ofile_idx = 0;
  int ostream_idx = 0;
};

// One side of a metadata mapping; type_ is 'g' global, 's' stream,
// 'c' chapter or 'p' program.
struct TMetadataMap {
  int file_idx = 0;
  char type_ = 0;
  int index = 0;
};
// Element 0 is the output side, element 1 the input side.
using TAMetadataMap = std::array<TMetadataMap, 2>;

// The per-file option context: filled by the options given with one file,
// reset after that file is opened.
struct TOptionsContext {
  std::int64_t start_time = 0;
  std::optional<std::string> format;
  std::vector<TSpecifierOpt> codec_names;
  std::vector<TSpecifierOpt> audio_channels;
  std::vector<TSpecifierOpt> audio_sample_rate;
  std::vector<TSpecifierOpt> rematrix_volume;
  std::vector<TSpecifierOpt> frame_rates;
  std::vector<TSpecifierOpt> frame_sizes;
  std::vector<TSpecifierOpt> frame_pix_fmts;
  std::int64_t input_ts_offset = 0;
  int rate_emu = 0;
  std::vector<TSpecifierOpt> ts_scale;
  std::vector<TSpecifierOpt> dump_attachment;
  std::vector<TStreamMap> stream_maps;
  std::vector<TAudioChannelMap> audio_channel_maps;
  std::vector<TAMetadataMap> meta_data_maps;
  int metadata_global_manual = 0;
  int metadata_streams_manual = 0;
  int metadata_chapters_manual = 0;
  std::vector<std::string> attachments;
  int chapters_input_file = 2147483647;  // automatic
  std::int64_t recording_time = kUnlimited;
  std::int64_t limit_filesize = kUnlimited;
  float mux_preload = 0;
  float mux_max_delay = 0.7f;
  int video_disable = 0;
  int audio_disable = 0;
  int subtitle_disable = 0;
  int data_disable = 0;
  std::vector<int> streamid_map;
  std::vector<TSpecifierOpt> metadata;
  std::vector<TSpecifierOpt> max_frames;
  std::vector<TSpecifierOpt> bitstream_filters;
  std::vector<TSpecifierOpt> codec_tags;
  std::vector<TSpecifierOpt> sample_fmts;
  std::vector<TSpecifierOpt> qscale;
  std::vector<TSpecifierOpt> forced_key_frames;
  std::vector<TSpecifierOpt> force_fps;
  std::vector<TSpecifierOpt> frame_aspect_ratios;
  std::vector<TSpecifierOpt> rc_overrides;
  std::vector<TSpecifierOpt> intra_matrices;
  std::vector<TSpecifierOpt> inter_matrices;
  std::vector<TSpecifierOpt> top_field_first;
  std::vector<TSpecifierOpt> copy_initial_nonkeyframes;
  std::vector<TSpecifierOpt> filters;
  std::vector<TSpecifierOpt> dispositions;
  std::vector<TSpecifierOpt> autorotate;
  std::vector<TSpecifierOpt> display_rotations;
  int stream_loop = 0;  // -1: for ever
};

// The stall watch of the blocking calls on one file: a call is stamped when
// it starts, and the library's interrupt callback (or our own I/O's poll)
// gives it up once it has waited longer than the engine's time-out. Reading
// is also given up on a stop; writing is not (a stop is honoured between
// packets, so nothing reaches a file cut short). Shared with the I/O that
// polls it, so its address stays put while the records move.
class TIoWatch {
 public:
  TIoWatch(TCustomFFmpeg& engine, bool write) : FEngine(engine), FWrite(write) {}
  TIoWatch(const TIoWatch&) = delete;
  TIoWatch& operator=(const TIoWatch&) = delete;

  void Stamp() noexcept;
  // A pause is no stall. A stamp the I/O thread writes meanwhile starts a
  // call after the pause: it stands as it is.
  void Shift(std::int64_t us) noexcept {
    if (std::int64_t t = FSince.load(); t != kUnlimited) FSince.compare_exchange_strong(t, t + us);
  }
  // When the call in hand started (moved on by pauses); kUnlimited before the first.
  std::int64_t Since() const noexcept { return FSince.load(); }
  // The call since the last stamp was given up for its time-out.
  bool TimedOut() const noexcept { return FLogged.load() == FSince.load(); }
  bool Writes() const noexcept { return FWrite; }
  // Called on the thread doing the I/O.
  bool Interrupted() noexcept;
  AVIOInterruptCB Callback() noexcept { return {&TIoWatch::Interrupt, this}; }

 private:
  static int Interrupt(void* opaque) noexcept { return static_cast<TIoWatch*>(opaque)->Interrupted() ? 1 : 0; }
  TCustomFFmpeg& FEngine;
  const bool FWrite;
  std::atomic<std::int64_t> FSince{kUnlimited};
  std::atomic<std::int64_t> FLogged{kNoPts};
};

// A -disposition value as flags to set and clear. A value that starts with
// '+' or '-' edits the flags copied from the source; any other replaces them.
struct TDispositionChange {
  bool relative = false;
  int set = 0;
  int clear = 0;
  int Apply(int copied) const { return ((relative ? copied : 0) & ~clear) | set; }
};

// An input file: its reader, and where its streams sit in the job's table.
struct TInputFile : TDemuxer {
  int ist_index = 0;
  int nb_streams = 0;
};

// An input stream: its decoder (used when decoding_needed), and what the job
// does with its packets.
struct TInputStream : TDecoder {
  // A packet that is not decoded, and audio, set the clock from their own
  // decoding time (decoded pictures set it from the picture).
  void ClockAtPacket(const AVPacket& pkt);
  // A packet copied without decoding: the clock moves past it.
  void ClockPastCopy(const AVPacket& pkt);
  TStreamClock Clock() const { return {pts, next_pts}; }
  // The clockwise turn (0, 90, 180 or 270) that re-encoding gives the
  // stream's pictures to show them upright; 0 with -noautorotate.
  int UprightTurn() const {
    if (!autorotate || st == nullptr) return 0;
    const int turn = DisplayRotation(st);
    return turn % 90 == 0 ? turn : 0;
  }

  int file_index = 0;
  AVStream* st = nullptr;  // borrowed from the file's context
  int discard = 1;
  int decoding_needed = 0;
  const AVCodec* avdec = nullptr;  // borrowed from the registry
  std::int64_t start = 0;
  double ts_scale = 1.0;
  int autorotate = 1;  // re-encoded pictures are turned upright by the display matrix
  AvDictionary opts;
  int decoder_flushed = 0;
  int decoder_opened = 0;  // open_decoder already ran (subtitle headers need it early)
};

// An output stream's record is split by who owns each part while the job
// runs. Nothing here is guarded by a lock: a part is written by its owner
// only, and what another thread reads is an atomic (TSharedCount, the
// chain's TChainReport) or fixed before the stages start.
//
// (a) What the options and set-up fix. Written by the building thread and
// set-up (join mode's reopening between groups too, with no stage running);
// read-only for every thread once the stages start.
struct TOutputSettings {
  int file_index = 0;
  int index = 0;
  int source_index = 0;  // -1 for an output of a -filter_complex graph (and attachments)
  // The -filter_complex graph and output pad that feed the stream; -1: none.
  int graph = -1;
  int graph_pad = -1;
  AVStream* st = nullptr;  // borrowed from the muxer
  int encoding_needed = 0;
  int sync_ist = -1;  // index in Finput_streams; the table may grow, so no pointer
  const AVCodec* enc = nullptr;  // borrowed; none for stream copy
  std::int64_t max_frames = kUnlimited;
  int video_resample = 0;
  AVRational frame_rate{0, 0};
  int force_fps = 0;
  int top_field_first = -1;
  float frame_aspect_ratio = 0;
  std::vector<std::int64_t> forced_kf_pts;  // the options' forced key frames, copied into the chain
  std::array<int, 16> audio_channels_map{};
  int audio_channels_mapped = 0;
  float rematrix_volume = 1.0f;
  std::optional<std::string> avfilter;
  std::int64_t sws_flags = 0;
  AvDictionary opts;
  int stream_copy = 0;
  std::optional<std::string> attachment_filename;
  int copy_initial_nonkeyframes = 0;
  // Parsed when the stream is made, applied once set-up has copied the source's flags.
  std::optional<TDispositionChange> disposition;
  std::optional<double> display_rotation;  // counter-clockwise degrees to store for display
  AVCodecID codec_id_join = AV_CODEC_ID_NONE;
  AvDictionary opts_join;
  int not_show_fps = 0;
  // Join mode: index of the first group's stream whose muxer stream and
  // encoder chain this copy shares; -1 for a stream of its own.
  int join_of = -1;
};

// (b) What the stream's feeder keeps as it feeds the stream: its window and
// a copy's or subtitle stream's own counters (an encoded picture or sound
// stream's are its chain's, TEncoderChain::report). Written by the thread
// that feeds it: its source's decoder, or for a copy its input's reader
// (the job's thread when reading is not on threads).
struct TOutputFeed {
  // Past -t, -frames or -fs: the stream takes nothing more. Also set for a
  // whole file by whichever stream reaches the file's limit; read by progress.
  TSharedCount is_past_recording_time = 0;
  TSharedCount frame_number = 0;  // read by progress
  std::int64_t sync_opts = 0;  // a copied picture stream's
  std::int64_t last_dts = kNoPts;
  // The end of what was handed to the muxer (which may not have written it
  // yet), in the muxer stream's time base: a copy's or subtitle stream's
  // clock for the input choice, so the reading order never hangs on how far
  // the muxer's thread has got.
  std::int64_t handed_end_pts = 0;
  // What a copy or subtitle stream handed to its muxer: added up by the
  // report on the job's thread and by a chain's -vstats line on the chain's.
  TSharedCount payload_bytes = 0;
  // Working memory kept between packets.
  AvPacket copy_pkt;
  AvMem<std::uint8_t> subtitle_buf;
};

// (c) The muxed stream: the file's muxer node owns it while the stages run
// (set-up fills the filters before the header; outside the run the job's
// thread writes through MuxPacket itself).
struct TMuxedStream {
  // The filter chain gets st's parameters; the last filter's output
  // parameters become st's. Before the header.
  TSetupFailure init_bitstream_filters(AVStream* st);

  std::vector<AvBsfContext> bitstream_filters;
  // The stream's presentation counter: where the next packet starts, in the
  // muxer stream's time base (the furthest pts + duration written so far).
  // Written by the muxer; read by progress and the drain limit on the job's
  // thread.
  TSharedCount end_pts = 0;
};

struct TOutputStream : TOutputSettings, TOutputFeed, TMuxedStream {
  // What feeds and runs the encoder, of the stream's kind: a TVideoChain or
  // TAudioChain for pictures and sound (a copy uses only its context, as the
  // parameters' holder), else the bare encoder context. Join mode's further
  // groups share the first group's. The chain's members are its own stage's
  // (the job's thread in the one-thread order); others read its report.
  std::shared_ptr<TEncoderChain> coder = std::make_shared<TEncoderChain>();
  TVideoChain& video_chain() const { return static_cast<TVideoChain&>(*coder); }
  TAudioChain& audio_chain() const { return static_cast<TAudioChain&>(*coder); }
  // Where the muxed stream has got, in microseconds.
  std::int64_t MuxedTime() const { return av::av_rescale_q(end_pts, st->time_base, kTimeBaseQ); }
  // Where the stream handed to its encoder has got, in microseconds: an
  // encoder holds pictures back, so what was muxed would say less. A stream
  // without an encoder's clock (a copy) says what was muxed.
  std::int64_t EncodedTime() const {
    if (const double seconds = coder->EncodedSeconds(); seconds >= 0) return std::llrint(seconds * AV_TIME_BASE);
    return MuxedTime();
  }
};

struct TOutputFile {
  std::shared_ptr<TIoWatch> watch;  // outlives io and the muxer, which poll it
  // The muxer: owned through owned_ctx, or, for the further files of join
  // mode, borrowed from output 0.
  AVFormatContext* ctx = nullptr;
  // I/O of our own behind the muxer's pb, if any: destroyed after the muxer.
  std::unique_ptr<TCustomIO> io;
  AvOutputContext owned_ctx;
  AvDictionary opts;
  int ost_index = 0;
  std::int64_t recording_time = kUnlimited;
  std::int64_t start_time = 0;
  std::int64_t limit_filesize = kUnlimited;
  // The job began writing the file, wrote a packet into it, wrote its
  // trailer. A file begun and not ended is no file a player can read, and
  // one without a packet holds nothing to play (some muxers cannot even
  // read it back): either is deleted when closed.
  bool header_started = false;
  bool packet_written = false;
  bool trailer_written = false;

  // Where the writing stands: the larger of the file's size and the write
  // position, as the muxer last saw it (after the header, each packet, the
  // trailer). Progress and -fs read it, never the muxer's I/O itself.
  TSharedCount bytes_written = 0;
  // What writing the trailer gave; 1 while not tried.
  int trailer_result = 1;

  // The writing, each call stamped for the write time-out; 0 or the library's
  // error. What was written decides what closing keeps (CloseOutputFile).
  int WriteHeader() {
    Stamp();
    header_started = true;
    const int err = av::avformat_write_header(ctx, Out(opts));
    NoteBytes(true);
    return err;
  }
  int WritePacket(AVPacket* pkt) {
    Stamp();
    const int err = av::av_interleaved_write_frame(ctx, pkt);
    const std::int64_t at = Position(false);
    if (err >= 0) packet_written = true;
    if (at >= 0) bytes_written = at;
    return err;
  }
  int WriteTrailer() {
    Stamp();
    const int err = av::av_write_trailer(ctx);
    const std::int64_t at = Position(true);
    if (err >= 0) trailer_written = true;
    if (at >= 0) bytes_written = at;
    trailer_result = std::min(err, 0);
    return err;
  }

  // One packet of ost (in the muxer stream's time base) into the file: through
  // the stream's bitstream filters, then the interleaved write; the stream's
  // end position grows. Takes over pkt's payload. A filter that fails is
  // told to filterFailed, and the packet goes on unchanged. 0, or the first
  // write's error (the rest of the packet's output is then dropped). pkt
  // nullptr ends the stream: the filters give up what they hold, in order.
  int MuxPacket(TOutputStream& ost, AVPacket* pkt, TFunctionRef<void(const std::string&)> filterFailed);

  // The bytes written have reached -fs: the input choice passes its streams over.
  bool SizeLimitReached() const { return limit_filesize != kUnlimited && bytes_written >= limit_filesize; }

 private:
  void Stamp() {
    if (watch) watch->Stamp();
  }
  // The write position (with the size: the larger of the two); -1 for none.
  std::int64_t Position(bool withSize) const {
    if (ctx == nullptr || ctx->pb == nullptr) return -1;
    std::int64_t at = av::avio_seek(ctx->pb, 0, SEEK_CUR);
    if (withSize) at = std::max<std::int64_t>(at, av::avio_size(ctx->pb));
    return at;
  }
  void NoteBytes(bool withSize) {
    if (const std::int64_t at = Position(withSize); at >= 0) bytes_written = at;
  }
};

// The global settings the options write, with their defaults. The engine
// reset assigns a fresh value, so the defaults live here only.
struct TEngineSettings {
  int Fframe_bits_per_raw_sample = 0;
  int Fvideo_discard = 0;
  int Fsame_quant = 0;
  int Fdo_deinterlace = 0;
  int Fintra_dc_precision = 8;
  int Floop_input = 0;
  int Floop_output = -1;
  int Fqp_hist = 0;
  int Fintra_only = 0;
  // Forced decoders for inputs opened later; none: the stream's own codec.
  std::optional<std::string> Fvideo_codec_name;
  std::optional<std::string> Faudio_codec_name;
  std::optional<std::string> Fsubtitle_codec_name;
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fdo_psnr = 0;
  int Fdo_pass = 0;
  std::optional<std::string> Fpass_logfilename_prefix;
  int Fvideo_sync_method = -1;
  int Faudio_sync_method = 0;
  float Faudio_drift_threshold = 0.1f;
  int Fcopy_ts = 0;
  int Fcopy_tb = -1;
  int Fopt_shortest = 0;
  std::optional<std::string> Fvstats_filename;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> Fvstats_file{nullptr, &std::fclose};
  int Faudio_volume = 256;
  int Fexit_on_error = 0;
  int Finput_sync = 0;
  float Fdts_delta_threshold = 10.0f;
  int Fprint_stats = 1;
  int Fbit_buffer_size = 262144;  // a setting only: encoders allocate their packets
  int Fpipeline = 1;  // stages on threads of their own; 0: the one-thread order
};

// Handlers: a plain one gets (option name as written, argument); a context
// one also the option context. Negative results are library error codes.
using TOptFuncArg = int (TCustomFFmpeg::*)(const std::string& opt, const std::string& arg);
using TOptFunc2Arg = int (TCustomFFmpeg::*)(TOptionsContext& o, const std::string& opt, const std::string& arg);

// Where a row's value goes, which is also what kind of row it is: a handler
// (with or without the option context), a global setting, a field of the
// option context or one of its per-stream arrays.
using TOptTarget = std::variant<TOptFuncArg, TOptFunc2Arg, int TEngineSettings::*, float TEngineSettings::*,
                                int TOptionsContext::*, std::int64_t TOptionsContext::*, float TOptionsContext::*,
                                std::optional<std::string> TOptionsContext::*,
                                std::vector<TSpecifierOpt> TOptionsContext::*>;

// Bits of TOptionDef::flags. The value bits (Bool, String, Int, Float, Int64,
// Time, Double) give the type a value row stores; the category bits (Expert,
// Video, Audio, Grab, Subtitle, Exit, Data) are carried and nothing acts on
// them. Where the value goes is the row's target, not a bit.
enum class TOptionFlag : std::uint32_t {
  HasArg = 1u << 0,  // takes the next token as its argument
  Bool = 1u << 1,    // 1, or 0 when written with the prefix "no"
  Expert = 1u << 2,
  String = 1u << 3,
  Video = 1u << 4,
  Audio = 1u << 5,
  Grab = 1u << 6,
  Int = 1u << 7,
  Float = 1u << 8,
  Subtitle = 1u << 9,
  Int64 = 1u << 10,
  Exit = 1u << 11,
  Data = 1u << 12,
  Time = 1u << 16,  // a duration text, stored in microseconds
  Double = 1u << 17,
};

// A set of TOptionFlag bits.
class TOptionFlags {
 public:
  constexpr TOptionFlags() = default;
  constexpr TOptionFlags(TOptionFlag flag) : FBits(static_cast<std::uint32_t>(flag)) {}  // implicit: one flag is a set
  constexpr bool Has(TOptionFlag flag) const { return (FBits & static_cast<std::uint32_t>(flag)) != 0; }
  constexpr TOptionFlags operator&(TOptionFlags other) const { return FromBits(FBits & other.FBits); }
  constexpr std::uint32_t Bits() const { return FBits; }
  friend constexpr TOptionFlags operator|(TOptionFlags a, TOptionFlags b) { return FromBits(a.FBits | b.FBits); }

 private:
  static constexpr TOptionFlags FromBits(std::uint32_t bits) {
    TOptionFlags f;
    f.FBits = bits;
    return f;
  }
  std::uint32_t FBits = 0;
};
constexpr TOptionFlags operator|(TOptionFlag a, TOptionFlag b) { return TOptionFlags(a) | b; }

// A value row has exactly one of these; a handler row may carry one (-pre),
// which nothing reads.
inline constexpr TOptionFlags kOptValueBits = TOptionFlag::Bool | TOptionFlag::String | TOptionFlag::Int |
                                              TOptionFlag::Float | TOptionFlag::Int64 | TOptionFlag::Time |
                                              TOptionFlag::Double;

struct TOptionDef {
  const char* name;  // without the leading dash
  TOptionFlags flags;
  TOptTarget u;
  const char* help;
  const char* argname;  // nullptr: the row has none
};

}  // namespace qv
