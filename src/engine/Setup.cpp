// Transcode set-up: copy or encode decisions, parameter completion, format
// and rate choices, opening encoders and decoders, bitstream filters, output
// headers and the stream-mapping report.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "engine/FFmpeg.h"
#include "engine/stages/EncoderFormats.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

// The libraries default to one codec thread: ask for as many as the machine
// has unless -threads was given.
void AutoThreads(AVCodecContext* ctx, const AvDictionary& opts) {
  // A thread count of 0 lets the library pick one per core; when opts carries a threads entry, the
  // context is left as is so that avcodec_open2 applies the given value.
  if (av::av_dict_get(opts.get(), "threads", nullptr, 0) == nullptr) ctx->thread_count = 0;
}

// A zero denominator gives 0.0 instead of a division by zero. For example, {1, 25} gives 0.04;
// callers such as open_decoder check the rate themselves before dividing by the result.
double Q2d(AVRational q) { return q.den != 0 ? static_cast<double>(q.num) / q.den : 0.0; }

// The coarsest time base a re-encoded picture stream may have, in seconds.
constexpr double kLongestTick = 60;

// The encoders built on the library's MPEG video core. In this library
// generation their second pass frees its rate control twice when the first
// pass's fixed bits (motion vectors, headers) do not fit the bit rate asked
// for: the process dies instead of failing the open.
bool MpegVideoRateControl(const AVCodec* codec) {
  // Only exact name matches count. Any encoder not in this list is opened without the
  // SecondPassFits test.
  static constexpr const char* kNames[] = {"mpeg1video", "mpeg2video", "mpeg4", "h261",  "h263", "h263p",
                                           "flv",        "rv10",       "rv20",  "msmpeg4v2", "msmpeg4", "wmv1",
                                           "wmv2",       "mjpeg",      "amv",   "speedhq", "snow"};
  for (const char* name : kNames)
    if (std::strcmp(codec->name, name) == 0) return true;
  return false;
}

// The second pass's own tests, asked before the open: the fixed bits of the
// first pass's pictures (motion vectors, headers; and of the pictures it adds
// for B-frames) must fit the bit rate over the stream's length, and so must
// all their bits at the coarsest quantiser the encoder may use (31, less for
// key pictures by -i_qfactor and -i_qoffset).
bool SecondPassFits(const AVCodecContext* ctx) {
  const char* stats = ctx->stats_in;
  // Without first-pass stats, or without a usable time base to turn pictures into seconds, the
  // test passes and the open goes ahead unchecked.
  if (stats == nullptr || ctx->time_base.num <= 0 || ctx->time_base.den <= 0) return true;
  // Counts 16x16 blocks, rounding each side up. For example, 1920x1080 gives 120 * 68 = 8160.
  const std::int64_t mbs = static_cast<std::int64_t>((ctx->width + 15) / 16) * ((ctx->height + 15) / 16);
  // The coarsest quantiser by picture type, in the stats' lambda units.
  const double lmax = 31.0 * FF_QP2LAMBDA;
  const auto coarsest = [&](int type) {
    double q = lmax;
    if (type == AV_PICTURE_TYPE_I) q = static_cast<int>(lmax * std::fabs(ctx->i_quant_factor) + ctx->i_quant_offset + 0.5);
    return std::max(q, 1.0);
  };
  // The B-frame pictures count as entries of their own, each charged mbs + 10 fixed bits. For
  // example, max_b_frames 2 with mbs 8160 starts both sums at 16340.
  std::int64_t entries = std::max(ctx->max_b_frames, 0);
  double fixedBits = static_cast<double>(entries) * static_cast<double>(mbs + 10);
  double coarseBits = fixedBits;
  for (const char* p = stats; *p != '\0';) {
    const char* end = std::strchr(p, ';');
    // Records end in ';'. A trailing piece without one is not read.
    if (end == nullptr) break;
    const std::string record(p, end);
    ++entries;
    // Reads the number after a key, which includes its leading space so that one key cannot match
    // inside another. A missing key reads as 0.
    const auto field = [&](const char* key) {
      const std::size_t at = record.find(key);
      return at != std::string::npos ? std::atof(record.c_str() + at + std::strlen(key)) : 0.0;
    };
    const int type = static_cast<int>(field(" type:"));
    const double fixed = field(" mv:") + field(" misc:");
    // The + 1 keeps a picture with no texture bits in the quantiser scaling below.
    const double texture = field(" itex:") + field(" ptex:") + 1;
    if (type >= AV_PICTURE_TYPE_I && type <= AV_PICTURE_TYPE_B) fixedBits += fixed;
    // Texture bits scale inversely with the quantiser. For example, texture 100000 coded at q 590,
    // against a coarsest lambda of 3658, comes to about 16129 bits.
    coarseBits += fixed + field(" q:") * texture / coarsest(type);
    p = end + 1;
  }
  // Pictures per second from the time base and ticks. For example, time base 1/50 with 2 ticks per
  // frame gives 25.
  const double fps = static_cast<double>(ctx->time_base.den) / ctx->time_base.num / std::max(ctx->ticks_per_frame, 1);
  // The bits the rate allows over all entries. For example, 1000000 bit/s * 250 entries / 25 fps
  // gives 10,000,000.
  const double available = static_cast<double>(ctx->bit_rate) * static_cast<double>(entries) / fps;
  // With B-frames the encoder's coarsest quantisers are its own affair: only
  // the first test is asked there.
  return available >= fixedBits && (ctx->max_b_frames > 0 || available >= coarseBits);
}

}  // namespace

namespace {

// Returns 0 when the source has no matrix or the target already has one, so a matrix set earlier
// is never replaced. Returns ENOMEM only when the new side data cannot be allocated.
int CopyDisplayMatrix(const AVStream* from, AVStream* to) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av::av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || av::av_stream_get_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, nullptr) != nullptr) return 0;
  std::uint8_t* copy = av::av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (copy == nullptr) return AVERROR(ENOMEM);
  std::memcpy(copy, matrix, size);
  return 0;
}

}  // namespace

void TCustomFFmpeg::check_experimental(const AVCodecContext* ctx, const AVCodec* codec, bool encoder) {
  // Nothing happens for a missing codec, a codec that is not experimental, or a context whose
  // compliance level already allows experimental codecs.
  if (codec == nullptr || !(codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ||
      ctx->strict_std_compliance <= FF_COMPLIANCE_EXPERIMENTAL)
    return;
  const char* kind = encoder ? "encoder" : "decoder";
  std::string text = Format(
      "%s \"%s\" is experimental and might produce bad results.\r\nAdd \"-strict experimental\" if you want to use it.",
      kind, codec->name);
  // Looks up the default codec of the same id. It is suggested only if that codec is not
  // experimental itself.
  const AVCodec* other = encoder ? av::avcodec_find_encoder(codec->id) : av::avcodec_find_decoder(codec->id);
  if (other != nullptr && !(other->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
    text += "\r\n" + Format("Or use the non experimental %s \"%s\"", kind, other->name);
  FatalError(text);
}

TSetupFailure TCustomFFmpeg::open_decoder(int ist_index) {
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  // The flag is set before any work is done. The call from open_encoder for subtitle sources and
  // the later loop in transcode_init therefore open each decoder at most once.
  if (ist.decoder_opened) return {};
  ist.decoder_opened = 1;
  // The run gives the decoder its output.
  ist.TakeStream(ist.st, ist_index, nullptr, Fsame_quant != 0, Faudio_volume);
  const int fileIndex = ist.file_index;
  // Streams that are not decoded skip the open but still get their starting pts below.
  if (ist.decoding_needed) {
    if (ist.avdec == nullptr) {
      return {AVERROR(EINVAL), Format("Decoder (codec %s) not found for input stream #%d:%d",
                                      av::avcodec_get_name(ist.st->codecpar->codec_id), fileIndex, ist.st->index)};
    }
    // Decoders here work in the stream's time base.
    ist.dec_ctx->pkt_timebase = ist.st->time_base;
    // The libraries refuse experimental codecs themselves: ask first, so the
    // refusal carries our text.
    check_experimental(ist.dec_ctx.get(), ist.avdec, false);
    AutoThreads(ist.dec_ctx.get(), ist.opts);
    if (av::avcodec_open2(ist.dec_ctx.get(), ist.avdec, Out(ist.opts)) < 0) {
      return {AVERROR(EINVAL), Format("Error while opening decoder for input stream #%d:%d", fileIndex, ist.st->index)};
    }
    check_unused_options(ist.opts.get());
  }
  const AVRational rate = ist.st->avg_frame_rate;
  // Starts the clock early by the decoder's delay, in AV_TIME_BASE units. For example,
  // has_b_frames 2 at 25/1 gives -2 * 1000000 / 25 = -80000. A zero rate gives 0.
  ist.pts = rate.num != 0 && rate.den != 0
                ? -std::llrint(static_cast<double>(ist.dec_ctx->has_b_frames) * AV_TIME_BASE / Q2d(rate))
                : 0;
  ist.next_pts = kNoPts;
  return {};
}

void TCustomFFmpeg::start_rate_emulation() {
  // Each stream of a rate-emulated file reads the wall clock (microseconds) on its own. Streams of
  // other files keep their start.
  FPausedTotal = 0;
  for (const TInputFile& f : Finput_files)
    if (f.rate_emu)
      for (int j = 0; j < f.nb_streams; ++j)
        Finput_streams[static_cast<std::size_t>(f.ist_index + j)].start = av::av_gettime();
}

TSetupFailure TCustomFFmpeg::check_output_streams() {
  for (int i = 0; i < Fnb_output_files(); ++i) {
    AVFormatContext* oc = Foutput_files[static_cast<std::size_t>(i)].ctx;
    // A format that declares AVFMT_NOSTREAMS may be empty. Otherwise the file's layout is dumped
    // before the error, and the loop stops at the first empty file.
    if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
      av::av_dump_format(oc, i, oc->url, 1);
      return {AVERROR(EINVAL), Format("Output file #%d does not contain any stream", i)};
    }
  }
  return {};
}

TSetupFailure TCustomFFmpeg::complete_parameters(int index) {
  TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(index)];
  // The order of the tests matters. Attachments need nothing, complex-graph outputs are completed
  // by their graph, and join followers take their flags from the first group. Only the last path
  // needs a valid source_index.
  if (ost.attachment_filename) return {};
  if (ost.graph >= 0) return FComplexGraphs.complete_graph_output(index);
  if (ost.join_of >= 0) {
    // A further input of a join goes through the first group's encoder: what
    // that encodes, this one decodes (its packets are no packets of that codec).
    if (Foutput_streams[static_cast<std::size_t>(ost.join_of)].encoding_needed && ost.source_index >= 0) {
      // Both flags are needed: this stream is re-encoded by the first group's encoder, so its
      // source must be decoded too.
      ost.encoding_needed = 1;
      Finput_streams[static_cast<std::size_t>(ost.source_index)].decoding_needed = 1;
    }
    return {};
  }
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ost.source_index)];
  AVFormatContext* oc = Foutput_files[static_cast<std::size_t>(ost.file_index)].ctx;
  AVCodecContext* codec = ost.coder->enc_ctx.get();
  const AVCodecContext* icodec = ist.dec_ctx.get();
  const AVCodecParameters* ipar = ist.st->codecpar;

  ost.st->disposition = ist.st->disposition;
  // After the copy, so that -disposition overrides the source's flags.
  if (ost.disposition) ost.st->disposition = ost.disposition->Apply(ost.st->disposition);
  // Both are taken from the decoder first. bits_per_raw_sample is replaced later in
  // complete_video_encoding when the picture is resized or converted.
  codec->bits_per_raw_sample = icodec->bits_per_raw_sample;
  codec->chroma_sample_location = icodec->chroma_sample_location;
  // Pictures that keep their orientation keep the matrix that turns them
  // for display; pictures turned upright here must not be turned again.
  if (ost.display_rotation) {
    // Nine int32 values hold the library's 3x3 display matrix.
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av::av_stream_new_side_data(ost.st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
    if (matrix == nullptr) return {AVERROR(ENOMEM), ""};
    // The library's matrix turns clockwise.
    av::av_display_rotation_set(matrix, -*ost.display_rotation);
  } else if (ipar->codec_type == AVMEDIA_TYPE_VIDEO && (ost.stream_copy || ist.UprightTurn() == 0)) {
    if (int err = CopyDisplayMatrix(ist.st, ost.st); err < 0) return {err, ""};
  }
  // Copies return here, so a copied stream never sets decoding_needed or encoding_needed on this
  // path.
  if (ost.stream_copy) return complete_copy(ost, ist, oc);

  // An encoder chosen by name is kept; otherwise the default encoder for the codec id is used.
  if (ost.enc == nullptr) ost.enc = av::avcodec_find_encoder(codec->codec_id);
  ist.decoding_needed = 1;
  ost.encoding_needed = 1;
  TSetupFailure failed;
  switch (codec->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // An audio stream with its own filter chain is completed by complete_filtered_audio.
      // Otherwise the resampler is set up directly.
      failed = ost.avfilter ? complete_filtered_audio(ost, ist, this) : complete_audio_encoding(ost, ist);
      break;
    case AVMEDIA_TYPE_VIDEO:
      failed = complete_video_encoding(ost, ist, oc);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      // This library generation refuses an encoder without a time base.
      codec->time_base = kTimeBaseQ;
      break;
    default:
      return {-1, "invalid codec_type of output stream"};
  }
  if (failed.code < 0) return failed;
  // open_encoder sets the stream time base again after opening, since the encoder may change
  // codec->time_base.
  ost.st->time_base = codec->time_base;
  return ost.coder->open_pass_log(Fpass_logfilename_prefix, index);
}

TSetupFailure TCustomFFmpeg::complete_copy(TOutputStream& ost, const TInputStream& ist, AVFormatContext* oc) {
  AVCodecContext* codec = ost.coder->enc_ctx.get();
  const AVCodecContext* icodec = ist.dec_ctx.get();
  const AVCodecParameters* ipar = ist.st->codecpar;
  // The extradata plus its padding must fit an int, or the copy below could not hold it.
  if (static_cast<std::int64_t>(ipar->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT_MAX) {
    return {AVERROR(EINVAL), "icodec.extradata_size is invalid (too large)"};
  }
  // Saved because avcodec_parameters_to_context overwrites the tag and the sample aspect ratio
  // with the source's.
  const unsigned forcedTag = codec->codec_tag;
  const AVRational wantedSar = codec->sample_aspect_ratio;
  // Streams carry parameters: the copy's context takes them whole
  // (codec, tag, rates, sizes, layout, extradata).
  if (av::avcodec_parameters_to_context(codec, ipar) < 0) {
    return {AVERROR(ENOMEM), "av_mallocz() failed"};
  }
  codec->codec_tag = forcedTag;
  // With no forced tag, the source tag is kept when the format has no tag table, when the table
  // maps that tag back to the same codec, or when the table has no tag for the codec. Otherwise
  // the tag stays 0.
  if (forcedTag == 0) {
    const AVCodecTag* const* table = oc->oformat->codec_tag;
    if (table == nullptr || av::av_codec_get_id(table, ipar->codec_tag) == codec->codec_id ||
        av::av_codec_get_tag(table, ipar->codec_id) <= 0)
      codec->codec_tag = ipar->codec_tag;
  }

  // The input stream's time base is the default. The branches below may use the codec's frame
  // duration instead.
  codec->time_base = ist.st->time_base;
  const int ticks = icodec->ticks_per_frame;
  const double itb = Q2d(ist.st->time_base);
  const double ctb = Q2d(icodec->time_base);
  const char* fmtName = oc->oformat->name;
  if (std::strcmp(fmtName, "avi") == 0) {
    // AVI with copy_tb 0, or copy_tb left automatic and a frame lasting more than two fine stream
    // ticks (under 2 ms). For example, codec 1/50 with 2 ticks per frame becomes 2/100, reduced to
    // 1/50.
    if (Fcopy_tb == 0 || (Fcopy_tb < 0 && ticks * ctb > 2 * itb && itb < 0.002)) {
      codec->time_base.num = icodec->time_base.num * ticks;
      codec->time_base.den = icodec->time_base.den * 2;
    }
  } else if (!(oc->oformat->flags & AVFMT_VARIABLE_FPS) && std::strcmp(fmtName, "mov") != 0 &&
             std::strcmp(fmtName, "mp4") != 0 && std::strcmp(fmtName, "3gp") != 0 && std::strcmp(fmtName, "3g2") != 0 &&
             std::strcmp(fmtName, "psp") != 0 && std::strcmp(fmtName, "ipod") != 0) {
    if (Fcopy_tb == 0 || (Fcopy_tb < 0 && ticks * ctb > itb && itb < 0.002)) {
      codec->time_base = icodec->time_base;
      codec->time_base.num *= ticks;
    }
  }
  // Reduces the fraction, with both terms bounded by INT_MAX.
  av::av_reduce(&codec->time_base.num, &codec->time_base.den, codec->time_base.num, codec->time_base.den, INT_MAX);

  switch (codec->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      // Packets are not decoded on a copy, so nothing can pass through hooks.
      if (Fusing_vhook) {
        return {AVERROR(EINVAL), "-vcodec copy and -vhook are incompatible (frames are not decoded)"};
      }
      if (PostHooks() != 0) {
        return {AVERROR(EINVAL), "-vcodec copy and PostHooks are incompatible (frames are not decoded)"};
      }
      // Priority: the ratio asked for, then the stream's, then the codec parameters', else 0/1.
      codec->sample_aspect_ratio = wantedSar;
      if (codec->sample_aspect_ratio.num == 0) {
        if (ist.st->sample_aspect_ratio.num != 0)
          codec->sample_aspect_ratio = ist.st->sample_aspect_ratio;
        else if (ipar->sample_aspect_ratio.num != 0)
          codec->sample_aspect_ratio = ipar->sample_aspect_ratio;
        else
          codec->sample_aspect_ratio = AVRational{0, 1};
      }
      ost.st->sample_aspect_ratio = codec->sample_aspect_ratio;
      ost.st->avg_frame_rate = ist.st->avg_frame_rate;
      break;
    case AVMEDIA_TYPE_AUDIO:
      // Any volume other than 256 needs decoded samples, which a copy does not have.
      if (Faudio_volume != 256) {
        return {AVERROR(EINVAL), "-acodec copy and -vol are incompatible (frames are not decoded)"};
      }
      break;
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT:
      break;
    default:
      return {-1, "invalid codec_type of output stream"};
  }
  // The muxer chooses the stream's time base; ours is the wish.
  ost.st->time_base = codec->time_base;
  return {};
}

TSetupFailure TCustomFFmpeg::complete_audio_encoding(TOutputStream& ost, const TInputStream& ist) {
  AVCodecContext* codec = ost.coder->enc_ctx.get();
  const AVCodecContext* icodec = ist.dec_ctx.get();
  if (codec->sample_rate == 0) codec->sample_rate = icodec->sample_rate;
  pick_sample_rate(ost.coder->enc_ctx.get(), ost.enc, this);
  // One tick per sample. A rate of 0 gives 1/1 instead of a zero denominator.
  codec->time_base = AVRational{1, codec->sample_rate > 0 ? codec->sample_rate : 1};
  if (codec->sample_fmt == AV_SAMPLE_FMT_NONE) codec->sample_fmt = icodec->sample_fmt;
  pick_sample_format(ost.coder->enc_ctx.get(), ost.enc, this);
  // Decided before the layout is inherited below, because after the copy nb_channels is no longer
  // 0. pick_channel_layout then runs only for layouts taken from the source.
  const bool layoutFromSource = ost.audio_channels_mapped == 0 && codec->ch_layout.nb_channels == 0;
  if (ost.audio_channels_mapped > 0) {
    if (codec->ch_layout.nb_channels == 0) {
      av::av_channel_layout_uninit(&codec->ch_layout);
      av::av_channel_layout_default(&codec->ch_layout, ost.audio_channels_mapped);
      if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        return {-1, "Unable to find an appropriate channel layout for requested number of channel"};
      }
    }
    // Entries past the mapped count are set to -1, which the stream mapping report shows as M.
    for (std::size_t j = static_cast<std::size_t>(ost.audio_channels_mapped); j < ost.audio_channels_map.size(); ++j)
      ost.audio_channels_map[j] = -1;
  } else if (codec->ch_layout.nb_channels == 0) {
    av::av_channel_layout_copy(&codec->ch_layout, &icodec->ch_layout);
  }
  // A bare channel count (-ac) gets the usual layout for it.
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int n = codec->ch_layout.nb_channels;
    av::av_channel_layout_uninit(&codec->ch_layout);
    av::av_channel_layout_default(&codec->ch_layout, n);
  }
  if (layoutFromSource) pick_channel_layout(ost.coder->enc_ctx.get(), ost.enc, this);
  TAudioChain& chain = ost.audio_chain();
  // The resampler is needed when rate, sample format or layout differs, or when audio_sync_method
  // is above 1.
  chain.audio_resample = codec->sample_rate != icodec->sample_rate || Faudio_sync_method > 1 ||
                         codec->sample_fmt != icodec->sample_fmt ||
                         av::av_channel_layout_compare(&codec->ch_layout, &icodec->ch_layout) != 0;
  chain.resample_sample_fmt = icodec->sample_fmt;
  chain.resample_sample_rate = icodec->sample_rate;
  chain.resample_channels = icodec->ch_layout.nb_channels;
  // Falls back to S16 when no format was chosen, with at least one channel and room for 1024
  // samples to start with.
  const AVSampleFormat fifoFmt = codec->sample_fmt != AV_SAMPLE_FMT_NONE ? codec->sample_fmt : AV_SAMPLE_FMT_S16;
  chain.fifo.reset(av::av_audio_fifo_alloc(fifoFmt, std::max(1, codec->ch_layout.nb_channels), 1024));
  if (!chain.fifo) {
    return {AVERROR(ENOMEM), "av_fifo_alloc failed"};
  }
  return {};
}

TSetupFailure TCustomFFmpeg::complete_video_encoding(TOutputStream& ost, const TInputStream& ist,
                                                     AVFormatContext* oc) {
  AVCodecContext* codec = ost.coder->enc_ctx.get();
  const AVCodecContext* icodec = ist.dec_ctx.get();
  // A tick longer than a minute is a broken header (an AVI rate of 25/1186902191
  // puts 47 million seconds between pictures); its pictures would be copied
  // into hours of output.
  if (Q2d(ist.st->time_base) > kLongestTick)
    return {AVERROR_INVALIDDATA,
            Format("Input stream #%d:%d has a time base of %d/%d (%.0f s a tick): the file's header is broken",
                   ist.file_index, ist.st->index, ist.st->time_base.num, ist.st->time_base.den,
                   Q2d(ist.st->time_base))};
  // The decoder's format is the default, then pick_pixel_format is given the encoder. A format
  // still unknown after that fails the stream.
  if (codec->pix_fmt == AV_PIX_FMT_NONE) codec->pix_fmt = icodec->pix_fmt;
  pick_pixel_format(ost.coder->enc_ctx.get(), ost.enc, this);
  if (codec->pix_fmt == AV_PIX_FMT_NONE) {
    return {-1, "Video pixel format is unknown, stream cannot be encoded"};
  }
  if (codec->width == 0 || codec->height == 0) {
    // A turn of 90 or 270 swaps the sides. For example, 1920x1080 becomes 1080x1920.
    const bool across = ist.UprightTurn() % 180 != 0;
    codec->width = across ? icodec->height : icodec->width;
    codec->height = across ? icodec->width : icodec->height;
  }
  // Any change of size or pixel format marks the stream as resampled. Its raw sample depth then
  // comes from Fframe_bits_per_raw_sample.
  ost.video_resample =
      codec->width != icodec->width || codec->height != icodec->height || codec->pix_fmt != icodec->pix_fmt;
  if (ost.video_resample) codec->bits_per_raw_sample = Fframe_bits_per_raw_sample;
  // Takes r_frame_rate, else 25/1. Unless -force_fps is given, the rate is then snapped to the
  // nearest one the encoder supports.
  if (ost.frame_rate.num == 0) {
    ost.frame_rate = ist.st->r_frame_rate;
    if (ost.frame_rate.num == 0) ost.frame_rate = AVRational{25, 1};
  }
  if (ost.enc != nullptr && ost.enc->supported_framerates != nullptr && !ost.force_fps)
    ost.frame_rate =
        ost.enc->supported_framerates[av::av_find_nearest_q_idx(ost.frame_rate, ost.enc->supported_framerates)];
  // The time base is the inverse of the rate. For example, 30000/1001 gives 1001/30000.
  codec->time_base = AVRational{ost.frame_rate.den, ost.frame_rate.num};
  codec->framerate = ost.frame_rate;
  // Warns only for ticks under 1 ms when vsync is forced to 1, or is automatic and the muxer is
  // not variable-rate.
  if (Q2d(codec->time_base) < 0.001 && Fvideo_sync_method != 0 &&
      (Fvideo_sync_method == 1 || (Fvideo_sync_method < 0 && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
    av::av_log(oc, AV_LOG_WARNING,
               "Frame rate very high for a muxer not effciciently supporting it.\n"
               "Please consider specifiying a lower framerate, a different muxer or -vsync 2\n");
  // Forced key-frame times are moved from kTimeBaseQ into the encoder's time base, which is only
  // final at this point.
  for (std::int64_t& t : ost.forced_kf_pts) t = av::av_rescale_q(t, kTimeBaseQ, codec->time_base);
  // Cleared so that any text present after a failed configure comes from this graph.
  FLastErrMsg.clear();
  TVideoGraphSpec spec;
  spec.dec = ist.dec_ctx.get();
  spec.stream_sar = ist.st->sample_aspect_ratio;
  spec.deinterlace = Fdo_deinterlace != 0;
  spec.turn = ist.UprightTurn();
  spec.sws_flags = ost.sws_flags;
  // The filter description moves into the spec, and the reset leaves ost.avfilter empty.
  spec.filters = std::move(ost.avfilter);
  ost.avfilter.reset();
  spec.frame_aspect_ratio = ost.frame_aspect_ratio;
  if (int err = ost.video_chain().configure_video_graph(spec); err < 0)
    return {err,
            FLastErrMsg.empty() ? ErrorText("Error opening filters", err) : "Error opening filters: " + FLastErrMsg};
  ost.st->sample_aspect_ratio = codec->sample_aspect_ratio;
  return {};
}

TSetupFailure TCustomFFmpeg::open_encoder(int i) {
  TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
  // In join mode only the first group's streams open encoders, since the later groups share that
  // group's chains.
  if (!ost.encoding_needed || (FJoinMode && i >= Fnb_output_streams_join)) return {};
  AVCodecContext* codec = ost.coder->enc_ctx.get();
  const std::string mediaType = MediaTypeName(codec->codec_type);
  if (ost.enc == nullptr) {
    return {AVERROR(EINVAL),
            Format("Encoder (codec %s) not found for output stream #%d:%d (%s)", av::avcodec_get_name(codec->codec_id),
                   ost.file_index, ost.index, mediaType.c_str())};
  }
  // A subtitle decoder makes its header when it opens, so open it first.
  if (codec->codec_type == AVMEDIA_TYPE_SUBTITLE && ost.source_index >= 0 &&
      Finput_streams[static_cast<std::size_t>(ost.source_index)].decoding_needed) {
    if (TSetupFailure failed = open_decoder(ost.source_index); failed.code < 0) return failed;
  }
  // The header is copied with one extra zeroed byte, so the copy is NUL-terminated.
  if (const TInputStream* from = ost.source_index >= 0 ? &Finput_streams[static_cast<std::size_t>(ost.source_index)] : nullptr;
      from != nullptr && from->dec_ctx->subtitle_header != nullptr && codec->subtitle_header == nullptr) {
    const TInputStream& ist = *from;
    codec->subtitle_header =
        static_cast<std::uint8_t*>(av::av_mallocz(static_cast<std::size_t>(ist.dec_ctx->subtitle_header_size) + 1));
    if (codec->subtitle_header == nullptr) {
      return {AVERROR(ENOMEM), "av_malloc failed"};
    }
    std::memcpy(codec->subtitle_header, ist.dec_ctx->subtitle_header,
                static_cast<std::size_t>(ist.dec_ctx->subtitle_header_size));
    codec->subtitle_header_size = ist.dec_ctx->subtitle_header_size;
  }
  // avcodec_open2 replaces ost.opts with only the options it left unused. The copy lets ost.opts
  // hold every given option again after the unused ones are checked.
  if (FJoinMode) {
    ost.codec_id_join = codec->codec_id;
    if (ost.opts) av::av_dict_copy(Out(ost.opts_join), ost.opts.get(), 0);
  }
  check_experimental(codec, ost.enc, true);
  AutoThreads(codec, ost.opts);
  bool opened = false;
  // av_opt_set_dict applies the options to the context first, so that SecondPassFits sees the bit
  // rate and quantiser factors asked for. When the test fails, the encoder is not opened and
  // opened stays false.
  if ((codec->flags & AV_CODEC_FLAG_PASS2) && MpegVideoRateControl(ost.enc) &&
      av::av_opt_set_dict(codec, Out(ost.opts)) >= 0 && !SecondPassFits(codec)) {
    // The library's own words for the refusal it would make.
    FFLogger().LogFmt(this, TLogLevel::llError, "[%s] requested bitrate is too low", ost.enc->name);
  } else {
    opened = av::avcodec_open2(codec, ost.enc, Out(ost.opts)) >= 0;
  }
  if (!opened) {
    return {
        AVERROR(EINVAL),
        Format(
            "Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect parameters such as bit_rate, "
            "rate, width or height. Please check error log message(reported by FFLogger) to find out more detail "
            "information.",
            ost.file_index, ost.index, mediaType.c_str())};
  }
  check_unused_options(ost.opts.get());
  if (FJoinMode) {
    ost.opts = std::move(ost.opts_join);
    ost.opts_join.reset();
  }
  // A value under 1000 was most likely meant in kbit/s.
  if (codec->bit_rate != 0 && codec->bit_rate < 1000)
    FFLogger().Log(this, TLogLevel::llWarning,
                   "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
  // Extradata is counted as global headers in the final statistics line.
  ost.coder->report.header_bytes += codec->extradata_size;
  // The muxer sees the opened encoder's parameters.
  av::avcodec_parameters_from_context(ost.st->codecpar, codec);
  ost.st->time_base = codec->time_base;
  return {};
}

void TCustomFFmpeg::select_programs() {
  for (const TInputFile& f : Finput_files) {
    AVFormatContext* ic = f.ctx.get();
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      AVProgram* prog = ic->programs[p];
      AVDiscard discard = AVDISCARD_ALL;
      // A program is kept when at least one of its streams is not discarded. Indexes past the
      // file's stream count are ignored.
      for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
        if (static_cast<int>(prog->stream_index[k]) < f.nb_streams &&
            !Finput_streams[static_cast<std::size_t>(f.ist_index) + prog->stream_index[k]].discard)
          discard = AVDISCARD_DEFAULT;
      prog->discard = discard;
    }
  }
}

TSetupFailure TCustomFFmpeg::write_header(int index) {
  if (Foutput_files[static_cast<std::size_t>(index)].WriteHeader() < 0)
    return {AVERROR(EINVAL),
            Format("Could not write header for output file #%d (incorrect codec parameters ?)", index)};
  return {};
}

int TCustomFFmpeg::transcode_init() {
  // Started before set-up, so every emulated stream's start predates its first read.
  start_rate_emulation();
  // Until the codecs open, a failure's text is the job's message.
  TSetupFailure failed = check_output_streams();
  // Complex graphs are configured first, because complete_parameters completes their outputs
  // through them.
  for (std::size_t g = 0; g < FComplexGraphs.size() && failed.code >= 0; ++g)
    failed = FComplexGraphs.configure_complex_graph(static_cast<int>(g));
  for (int i = 0; i < Fnb_output_streams() && failed.code >= 0; ++i) failed = complete_parameters(i);
  if (failed.code < 0) {
    FLastErrMsg = failed.text;
    if (!failed.text.empty()) FFLogger().Log(this, TLogLevel::llError, failed.text);
    return failed.code;
  }

  // From the codecs on, the text is logged under the stream mapping, which
  // shows what was being opened; the job's message names the code.
  for (int i = 0; i < Fnb_output_streams() && failed.code >= 0; ++i) failed = open_encoder(i);
  // Copies hand their completed parameters to the muxer stream.
  for (int i = 0; i < Fnb_output_streams() && failed.code >= 0; ++i) {
    TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
    // Attachments and join followers have no copied parameters of their own to hand over.
    if (ost.stream_copy && !ost.attachment_filename && ost.join_of < 0)
      av::avcodec_parameters_from_context(ost.st->codecpar, ost.coder->enc_ctx.get());
  }
  for (int i = 0; i < Fnb_input_streams() && failed.code >= 0; ++i) failed = open_decoder(i);
  select_programs();
  // Bitstream filters settle the streams' parameters before the headers.
  for (TOutputStream& ost : Foutput_streams) {
    if (failed.code < 0) break;
    // Runs after every codec has opened, and stops at the first failure.
    failed = ost.init_bitstream_filters(ost.st);
  }
  // An SDP is reported only if every header written is rtp. In join mode only the first file's
  // header is written.
  bool want_sdp = true;
  for (int i = 0; i < Fnb_output_files() && failed.code >= 0 && !(FJoinMode && i > 0); ++i) {
    failed = write_header(i);
    if (failed.code >= 0 && std::strcmp(Foutput_files[static_cast<std::size_t>(i)].ctx->oformat->name, "rtp") != 0)
      want_sdp = false;
  }
  // Logged even on failure, so the error text follows the mapping that shows what was being
  // opened.
  report_stream_mapping();
  if (failed.code < 0) {
    if (!failed.text.empty()) FFLogger().Log(this, TLogLevel::llError, failed.text);
    return failed.code;
  }
  if (want_sdp) report_sdp();
  return 0;
}

void TCustomFFmpeg::report_stream_mapping() {
  for (int i = 0; i < Fnb_output_files(); ++i) {
    // Join mode dumps only the first file, the only one whose header was written.
    if (FJoinMode && i > 0) break;
    AVFormatContext* oc = Foutput_files[static_cast<std::size_t>(i)].ctx;
    av::av_dump_format(oc, i, oc->url, 1);
  }
  FFLogger().Log(this, TLogLevel::llInfo, "Stream mapping:");
  for (const TOutputStream& ost : Foutput_streams) {
    const int outFile = muxer_index(ost);
    if (ost.attachment_filename) {
      FFLogger().LogFmt(this, TLogLevel::llInfo, "  File %s -> Stream #%d:%d", ost.attachment_filename->c_str(),
                        outFile, ost.index);
      continue;
    }
    // A graph output prints its graph line and then, only if it also has a source stream, the
    // stream line below.
    if (ost.graph >= 0)
      FFLogger().LogFmt(this, TLogLevel::llInfo, "  %s -> Stream #%d:%d (%s)",
                        FComplexGraphs.graph_output_name(ost).c_str(), outFile, ost.index,
                        ost.enc != nullptr ? ost.enc->name : "?");
    if (ost.source_index < 0) continue;
    const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ost.source_index)];
    std::string line = Format("  Stream #%d:%d -> #%d:%d", ist.file_index, ist.st->index, outFile, ost.index);
    if (ost.audio_channels_mapped > 0) {
      line += " [ch:";
      for (int j = 0; j < ost.audio_channels_mapped; ++j) {
        const int ch = ost.audio_channels_map[static_cast<std::size_t>(j)];
        line += ch == -1 ? std::string(" M") : " " + std::to_string(ch);
      }
      line += "]";
    }
    // The sync stream is shown only when it differs from the source.
    if (ost.sync_ist >= 0 && ost.sync_ist != ost.source_index) {
      const TInputStream& sync = Finput_streams[static_cast<std::size_t>(ost.sync_ist)];
      line += Format(" [sync #%d:%d]", sync.file_index, sync.st->index);
    }
    if (ost.stream_copy)
      line += " (copy)";
    else
      line += Format(" (%s -> %s)", ist.avdec != nullptr ? ist.avdec->name : "?", ost.enc != nullptr ? ost.enc->name : "?");
    line += Format(" (%s)", MediaTypeName(ost.st->codecpar->codec_type).c_str());
    FFLogger().Log(this, TLogLevel::llInfo, line);
  }
}

void TCustomFFmpeg::report_sdp() {
  std::vector<AVFormatContext*> contexts;
  // push_back can throw std::bad_alloc, which is turned into the job's fatal error.
  try {
    for (const TOutputFile& of : Foutput_files) contexts.push_back(of.ctx);
  } catch (const std::bad_alloc&) {
    FatalError("av_malloc failed");
  }
  // Zeroed, so the text is empty if av_sdp_create writes nothing.
  char sdp[2048] = {};
  av::av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp, sizeof sdp);
  std::string text = sdp;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  FFLogger().Log(this, TLogLevel::llInfo, "SDP:\r\n" + text);
}

}  // namespace qv
