// Output stream settings: the per-stream option lookups, the five stream
// constructors and what they transfer onto the encoder context and the
// output stream record.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/FFmpeg.h"
#include "runtime/Format.h"

namespace qv {

// Every entry is checked and the last one that matches wins, so a later, narrower specifier
// overrides an earlier one for the streams both match. A specifier error is fatal. Returns null
// when nothing matches.
const TSpecifierOpt* TCustomFFmpeg::StreamOptionValue(const std::vector<TSpecifierOpt>& opts, AVFormatContext* s,
                                                      AVStream* st) {
  const TSpecifierOpt* found = nullptr;
  for (const TSpecifierOpt& so : opts) {
    const int match = check_stream_specifier(s, st, so.specifier);
    if (match > 0)
      found = &so;
    else if (match < 0)
      FatalError(ErrorText("check_stream_specifier", match));
  }
  return found;
}

// The value "copy" turns on stream copy and leaves enc null. Any other value looks up a codec by
// that name for the stream's type. With no value, the muxer's default is used.
void TCustomFFmpeg::ChooseEncoder(TOptionsContext& o, AVFormatContext* oc, TOutputStream& ost) {
  const AVMediaType type = ost.st->codecpar->codec_type;
  if (const TSpecifierOpt* name = StreamOptionValue(o.codec_names, oc, ost.st)) {
    if (std::get<std::string>(name->u) == "copy") {
      ost.stream_copy = 1;
    } else {
      ost.enc = FindCodecByName(std::get<std::string>(name->u), type, true);
      ost.st->codecpar->codec_id = ost.enc->id;
    }
    return;
  }
  // The muxer's default codec for the type, as the library picks it for this file name.
  ost.st->codecpar->codec_id = av::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
  // May be null when no encoder exists for the guessed id.
  ost.enc = av::avcodec_find_encoder(ost.st->codecpar->codec_id);
}

TOutputStream& TCustomFFmpeg::NewOutputStream(TOptionsContext& o, AVFormatContext* oc, AVMediaType type,
                                              int source) {
  AVStream* st = av::avformat_new_stream(oc, nullptr);
  if (st == nullptr) FatalError("Could not alloc stream.");
  st->codecpar->codec_type = type;
  // This is the stream's index in the muxer; streamid_map gives ids only for the indexes it
  // covers.
  const int idx = static_cast<int>(oc->nb_streams) - 1;
  if (idx < static_cast<int>(o.streamid_map.size())) st->id = o.streamid_map[static_cast<std::size_t>(idx)];

  GrowArray(Foutput_streams, Fnb_output_streams() + 1);
  TOutputStream& ost = Foutput_streams.back();
  // The file's own record is appended after its streams, so the current file count is this file's
  // index.
  ost.file_index = Fnb_output_files();
  ost.index = idx;
  ost.st = st;
  ost.last_dts = kNoPts;
  ost.source_index = source;
  ost.sync_ist = source;

  ChooseEncoder(o, oc, ost);
  // Skipped for a copy, since enc stays null.
  if (ost.enc != nullptr) ost.opts = FilterCodecOptions(FOptions.codec_opts.get(), ost.enc, oc, st);

  // The chain that will feed the encoder, of the stream's kind even for a
  // copy (set-up may still find it must encode).
  if (type == AVMEDIA_TYPE_VIDEO)
    ost.coder = std::make_shared<TVideoChain>();
  else if (type == AVMEDIA_TYPE_AUDIO)
    ost.coder = std::make_shared<TAudioChain>();
  // Our encoder context, with the encoder's defaults; the chosen codec id is
  // kept even when no encoder exists for it, so that set-up can name it.
  ost.coder->enc_ctx.reset(av::avcodec_alloc_context3(ost.enc));
  if (!ost.coder->enc_ctx) FatalError("Could not alloc stream.");
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  enc->codec_type = type;
  // For a copy, the context keeps the codec id it was allocated with.
  if (!ost.stream_copy) enc->codec_id = st->codecpar->codec_id;

  ost.max_frames = kUnlimited;
  if (const TSpecifierOpt* v = StreamOptionValue(o.max_frames, oc, st)) ost.max_frames = std::get<std::int64_t>(v->u);

  if (const TSpecifierOpt* v = StreamOptionValue(o.bitstream_filters, oc, st)) {
    const std::string& list = std::get<std::string>(v->u);
    std::size_t pos = 0;
    // The list is split at commas. "a,,b" gives "a", "" and "b"; empty names are skipped, and a
    // trailing comma ends in an empty name. pos reaching size + 1 stops the loop.
    while (pos <= list.size()) {
      const std::size_t comma = std::min(list.find(',', pos), list.size());
      const std::string name = list.substr(pos, comma - pos);
      pos = comma + 1;
      if (name.empty()) continue;
      const AVBitStreamFilter* filter = av::av_bsf_get_by_name(name.c_str());
      if (filter == nullptr) FatalErrorFmt("Unknown bitstream filter \"%s\"", name.c_str());
      AVBSFContext* bsf = nullptr;
      if (int err = av::av_bsf_alloc(filter, &bsf); err < 0) FatalError(ErrorText("av_bsf_alloc", err));
      ost.bitstream_filters.emplace_back(bsf);
    }
  }

  // The tag is set on both the encoder context and the stream's parameters.
  if (const TSpecifierOpt* v = StreamOptionValue(o.codec_tags, oc, st)) {
    enc->codec_tag = CodecTagOf(std::get<std::string>(v->u));
    st->codecpar->codec_tag = enc->codec_tag;
  }

  double qscale = -1.0;
  if (const TSpecifierOpt* v = StreamOptionValue(o.qscale, oc, st)) qscale = std::get<double>(v->u);
  // Fixed quality is turned on; global_quality holds the scale in lambda units, obtained by
  // multiplying by FF_QP2LAMBDA.
  if (qscale >= 0 || Fsame_quant) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
  }

  if (const TSpecifierOpt* v = StreamOptionValue(o.dispositions, oc, st)) ost.disposition = ParseDisposition(std::get<std::string>(v->u));

  // Muxers with AVFMT_GLOBALHEADER get the encoder's global-header flag.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  std::int64_t swsFlags = 0;
  // The scaler flags are read from the shared scaler options, or stay 0 when there are none.
  if (FOptions.sws_opts) av::av_opt_get_int(FOptions.sws_opts.get(), "sws_flags", 0, &swsFlags);
  ost.sws_flags = swsFlags;
  return ost;
}

// "16:9" gives 16/9 ≈ 1.778, and "1.333" is read as a plain number. The second part is read only
// when the first number ends exactly at the colon. So "16x:9", "4:0" and a negative part all give
// 0, which is fatal.
float TCustomFFmpeg::ParseAspectRatio(const std::string& text) {
  double ar = 0;
  if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
    char* end = nullptr;
    const long x = std::strtol(text.c_str(), &end, 10);
    long y = 0;
    if (end == text.c_str() + colon) y = std::strtol(end + 1, nullptr, 10);
    if (x > 0 && y > 0) ar = static_cast<double>(x) / static_cast<double>(y);
  } else {
    ar = std::strtod(text.c_str(), nullptr);
  }
  if (ar == 0) FatalError("Incorrect aspect ratio specification.");
  return static_cast<float>(ar);
}

// "0" gives a change with nothing set or cleared. A leading sign makes the change relative;
// otherwise every name starts with '+'. For example, "default-forced" sets default and clears
// forced.
TDispositionChange TCustomFFmpeg::ParseDisposition(const std::string& text) {
  TDispositionChange change;
  if (text == "0") return change;
  change.relative = text.starts_with('+') || text.starts_with('-');
  char sign = change.relative ? text[0] : '+';
  std::size_t pos = change.relative ? 1 : 0;
  for (;;) {
    const std::size_t end = std::min(text.find_first_of("+-", pos), text.size());
    const std::string name = text.substr(pos, end - pos);
    // An empty name, as in "+" or "a++b", is fatal.
    if (name.empty()) FatalErrorFmt("Invalid disposition \"%s\"", text.c_str());
    const int flag = av::av_disposition_from_string(name.c_str());
    if (flag < 0) FatalErrorFmt("Unknown disposition \"%s\"", name.c_str());
    // Later names win over earlier ones: "+forced-forced" leaves forced clear.
    if (sign == '+') {
      change.set |= flag;
      change.clear &= ~flag;
    } else {
      change.clear |= flag;
      change.set &= ~flag;
    }
    if (end == text.size()) break;
    sign = text[end];
    pos = end + 1;
  }
  return change;
}

// Reads exactly 64 comma-separated values into dest, which must hold 64. Fewer than 64 values are
// fatal, and text after the 64th value is ignored. atoi reads a non-number as 0, and each value is
// cut to 16 bits.
void TCustomFFmpeg::ParseMatrix(const std::string& text, std::uint16_t* dest) {
  const char* p = text.c_str();
  for (int i = 0;; ++i) {
    dest[i] = static_cast<std::uint16_t>(std::atoi(p));
    if (i == 63) break;
    p = std::strchr(p, ',');
    if (p == nullptr) FatalErrorFmt("Syntax error in matrix \"%s\" at coeff %d", text.c_str(), i);
    ++p;
  }
}

// The text is split at commas, so "0,10,20.5" gives three times. Empty text or a doubled comma
// gives an empty element, which is still passed to the time parser.
void TCustomFFmpeg::ParseForcedKeyFrames(const std::string& text, TOutputStream& ost) {
  std::vector<std::string> times{""};
  for (char c : text) {
    if (c == ',')
      times.emplace_back();
    else
      times.back() += c;
  }
  try {
    ost.forced_kf_pts.assign(times.size(), 0);
  } catch (const std::bad_alloc&) {
    FatalError("Could not allocate forced key frames array.");
  }
  // Each element on its own: the library's time parser refuses the rest of the list.
  for (std::size_t i = 0; i < times.size(); ++i)
    ost.forced_kf_pts[i] = ParseTimeValue("force_key_frames", times[i], true);
}

TOutputStream& TCustomFFmpeg::NewVideoStream(TOptionsContext& o, AVFormatContext* oc, int source) {
  TOutputStream& ost = NewOutputStream(o, oc, AVMEDIA_TYPE_VIDEO, source);
  AVStream* st = ost.st;
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  if (const TSpecifierOpt* v = StreamOptionValue(o.copy_initial_nonkeyframes, oc, st))
    ost.copy_initial_nonkeyframes = std::get<int>(v->u);
  if (const TSpecifierOpt* v = StreamOptionValue(o.display_rotations, oc, st)) ost.display_rotation = std::get<double>(v->u);
  // A copy keeps only the two settings above; the encoder settings below are skipped.
  if (ost.stream_copy) return ost;

  if (const TSpecifierOpt* v = StreamOptionValue(o.frame_rates, oc, st))
    if (av::av_parse_video_rate(&ost.frame_rate, std::get<std::string>(v->u).c_str()) < 0)
      FatalErrorFmt("Invalid framerate value: %s", std::get<std::string>(v->u).c_str());
  if (const TSpecifierOpt* v = StreamOptionValue(o.frame_sizes, oc, st))
    if (av::av_parse_video_size(&enc->width, &enc->height, std::get<std::string>(v->u).c_str()) < 0)
      FatalErrorFmt("Invalid frame size: %s.", std::get<std::string>(v->u).c_str());
  if (const TSpecifierOpt* v = StreamOptionValue(o.frame_aspect_ratios, oc, st))
    ost.frame_aspect_ratio = ParseAspectRatio(std::get<std::string>(v->u));

  enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;
  if (const TSpecifierOpt* v = StreamOptionValue(o.frame_pix_fmts, oc, st)) {
    enc->pix_fmt = av::av_get_pix_fmt(std::get<std::string>(v->u).c_str());
    if (enc->pix_fmt == AV_PIX_FMT_NONE) FatalErrorFmt("Unknown pixel format requested: %s.", std::get<std::string>(v->u).c_str());
  }
  // Taken from the freshly allocated encoder context.
  st->sample_aspect_ratio = enc->sample_aspect_ratio;
  if (Fintra_only) enc->gop_size = 0;

  // The context frees both matrices and the overrides.
  if (const TSpecifierOpt* v = StreamOptionValue(o.intra_matrices, oc, st)) {
    enc->intra_matrix = static_cast<std::uint16_t*>(av::av_mallocz(sizeof(std::uint16_t) * 64));
    if (enc->intra_matrix == nullptr) FatalError("Could not allocate memory for intra matrix.");
    ParseMatrix(std::get<std::string>(v->u), enc->intra_matrix);
  }
  if (const TSpecifierOpt* v = StreamOptionValue(o.inter_matrices, oc, st)) {
    enc->inter_matrix = static_cast<std::uint16_t*>(av::av_mallocz(sizeof(std::uint16_t) * 64));
    if (enc->inter_matrix == nullptr) FatalError("Could not allocate memory for inter matrix.");
    ParseMatrix(std::get<std::string>(v->u), enc->inter_matrix);
  }

  // Entries of the form "start,end,q" are separated by '/'. A q above 0 is a fixed qscale;
  // otherwise the quality factor is -q/100, so "0,99,-50" gives 0.5. The array grows by one entry
  // at a time, and the count is updated as soon as each entry exists.
  if (const TSpecifierOpt* v = StreamOptionValue(o.rc_overrides, oc, st)) {
    const std::string& text = std::get<std::string>(v->u);
    std::size_t pos = 0;
    int count = 0;
    for (;;) {
      const std::size_t slash = std::min(text.find('/', pos), text.size());
      const std::string entry = text.substr(pos, slash - pos);
      int start = 0, end = 0, q = 0;
      if (std::sscanf(entry.c_str(), "%d,%d,%d", &start, &end, &q) != 3) FatalError("error parsing rc_override");
      void* grown = av::av_realloc(enc->rc_override, sizeof(RcOverride) * static_cast<std::size_t>(count + 1));
      if (grown == nullptr) FatalError("error parsing rc_override");
      enc->rc_override = static_cast<RcOverride*>(grown);
      RcOverride& r = enc->rc_override[count++];
      enc->rc_override_count = count;
      r.start_frame = start;
      r.end_frame = end;
      if (q > 0) {
        r.qscale = q;
        r.quality_factor = 1.0f;
      } else {
        r.qscale = 0;
        r.quality_factor = -static_cast<float>(q) / 100.0f;
      }
      if (slash >= text.size()) break;
      pos = slash + 1;
    }
  }

  // Defaults to three quarters of the buffer: for a buffer of 2000000, the occupancy is 1500000.
  if (enc->rc_initial_buffer_occupancy == 0) enc->rc_initial_buffer_occupancy = enc->rc_buffer_size * 3 / 4;
  // The library's own range for the field (-8 to 16); outside it the
  // subtraction could overflow and an encoder would read nonsense.
  if (Fintra_dc_precision < 0 || Fintra_dc_precision > 24)
    FatalErrorFmt("Invalid intra DC precision %d: it must be from 0 to 24", Fintra_dc_precision);
  // Stored less 8, so a precision of 10 becomes 2.
  enc->intra_dc_precision = Fintra_dc_precision - 8;
  if (Fdo_psnr) enc->flags |= AV_CODEC_FLAG_PSNR;
  // Bit 1 selects the first pass and bit 2 the second; 3 sets both.
  if (Fdo_pass & 1) enc->flags |= AV_CODEC_FLAG_PASS1;
  if (Fdo_pass & 2) enc->flags |= AV_CODEC_FLAG_PASS2;

  if (const TSpecifierOpt* v = StreamOptionValue(o.forced_key_frames, oc, st)) ParseForcedKeyFrames(std::get<std::string>(v->u), ost);
  if (const TSpecifierOpt* v = StreamOptionValue(o.force_fps, oc, st)) ost.force_fps = std::get<int>(v->u);
  // -1 leaves the field order to the default unless the option sets it.
  ost.top_field_first = -1;
  if (const TSpecifierOpt* v = StreamOptionValue(o.top_field_first, oc, st)) ost.top_field_first = std::get<int>(v->u);
  if (const TSpecifierOpt* v = StreamOptionValue(o.filters, oc, st)) ost.avfilter = std::get<std::string>(v->u);
  return ost;
}

TOutputStream& TCustomFFmpeg::NewAudioStream(TOptionsContext& o, AVFormatContext* oc, int source) {
  TOutputStream& ost = NewOutputStream(o, oc, AVMEDIA_TYPE_AUDIO, source);
  AVStream* st = ost.st;
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  if (!ost.stream_copy) {
    if (const TSpecifierOpt* v = StreamOptionValue(o.audio_channels, oc, st)) {
      // The old layout is released before it is replaced by an unspecified-order layout with only
      // the channel count.
      av::av_channel_layout_uninit(&enc->ch_layout);
      enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      enc->ch_layout.nb_channels = std::get<int>(v->u);
    }
    if (const TSpecifierOpt* v = StreamOptionValue(o.sample_fmts, oc, st)) {
      enc->sample_fmt = av::av_get_sample_fmt(std::get<std::string>(v->u).c_str());
      if (enc->sample_fmt == AV_SAMPLE_FMT_NONE) FatalErrorFmt("Invalid sample format \"%s\"", std::get<std::string>(v->u).c_str());
    }
    if (const TSpecifierOpt* v = StreamOptionValue(o.audio_sample_rate, oc, st)) enc->sample_rate = std::get<int>(v->u);
    ost.rematrix_volume = 1.0f;
    if (const TSpecifierOpt* v = StreamOptionValue(o.rematrix_volume, oc, st)) ost.rematrix_volume = std::get<float>(v->u);
    if (const TSpecifierOpt* v = StreamOptionValue(o.filters, oc, st)) ost.avfilter = std::get<std::string>(v->u);
  }

  // A channel map names its source stream: compare with the stream this
  // output is made from. Muted channels (-1) go to any stream.
  const TInputStream* src =
      source >= 0 && source < Fnb_input_streams() ? &Finput_streams[static_cast<std::size_t>(source)] : nullptr;
  // A map applies when it names this output's source stream or mutes a channel (-1), and when its
  // output file and output stream, where given, match this stream.
  for (const TAudioChannelMap& m : o.audio_channel_maps) {
    const bool fromSource =
        m.channel_idx == -1 || (src != nullptr && m.file_idx == src->file_index && m.stream_idx == src->st->index);
    if (!fromSource || (m.ofile_idx != -1 && m.ofile_idx != ost.file_index) ||
        (m.ostream_idx != -1 && m.ostream_idx != ost.index))
      continue;
    // The map array has a fixed size; filling it past that size is fatal.
    if (ost.audio_channels_mapped >= static_cast<int>(ost.audio_channels_map.size()))
      FatalErrorFmt("Max channel mapping for output %d.%d reached", ost.file_index, ost.index);
    ost.audio_channels_map[static_cast<std::size_t>(ost.audio_channels_mapped++)] = m.channel_idx;
  }
  return ost;
}

TOutputStream& TCustomFFmpeg::NewSubtitleStream(TOptionsContext& o, AVFormatContext* oc, int source) {
  return NewOutputStream(o, oc, AVMEDIA_TYPE_SUBTITLE, source);
}

TOutputStream& TCustomFFmpeg::NewDataStream(TOptionsContext& o, AVFormatContext* oc, int source) {
  TOutputStream& ost = NewOutputStream(o, oc, AVMEDIA_TYPE_DATA, source);
  // Data streams can only be copied.
  if (!ost.stream_copy) FatalError("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream& TCustomFFmpeg::NewAttachmentStream(TOptionsContext& o, AVFormatContext* oc, int source) {
  TOutputStream& ost = NewOutputStream(o, oc, AVMEDIA_TYPE_ATTACHMENT, source);
  ost.stream_copy = 1;
  return ost;
}

// Dispatches on the input stream's type. Any other type returns null, which the caller reports.
TOutputStream* TCustomFFmpeg::NewStreamLike(TOptionsContext& o, AVFormatContext* oc, int source) {
  switch (Finput_streams[static_cast<std::size_t>(source)].st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return &NewVideoStream(o, oc, source);
    case AVMEDIA_TYPE_AUDIO: return &NewAudioStream(o, oc, source);
    case AVMEDIA_TYPE_SUBTITLE: return &NewSubtitleStream(o, oc, source);
    case AVMEDIA_TYPE_DATA: return &NewDataStream(o, oc, source);
    case AVMEDIA_TYPE_ATTACHMENT: return &NewAttachmentStream(o, oc, source);
    default: return nullptr;
  }
}

}  // namespace qv
