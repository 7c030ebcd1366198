// Input files: opening and probing an input, forced decoders, the start
// offset, the input stream table, attachment dumps, the check for options
// nobody took, and the I/O interrupt callbacks with their time stamps.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"
#include "runtime/PipeIO.h"
#include "runtime/UnicodeProtocol.h"

namespace qv {

namespace {

// Longest file name, in UTF-8 bytes, the libraries' name buffers take.
constexpr std::size_t kMaxFileNameBytes = 2047;
// After a stop, how long a read of a reader still reading on to the stop
// line may take before it is given up as stalled (microseconds).
constexpr std::int64_t kStopGrace = 500000;

// The decoders that count fields: their codec time base is half a frame.
int TicksPerFrame(AVCodecID id) {
  return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_H264 ? 2 : 1;
}

}  // namespace

void TIoWatch::Stamp() noexcept { FSince.store(av::av_gettime()); }

bool TIoWatch::Interrupted() noexcept {
  // A failed run reads no more either.
  if (!FWrite && (FEngine.FBroken || FEngine.FScheduler.Failed())) {
    // After a stop, readers on threads read on to the stop line: only a read
    // that stalls is given up.
    const std::int64_t since = FSince.load();
    if (!FEngine.FScheduler.Failed() && FEngine.FScheduler.ReadersRunning() && since != kUnlimited &&
        av::av_gettime() - since < kStopGrace)
      return false;
    // The libraries ask again and again; once is news enough.
    if (!FEngine.FBrokenLogged.exchange(true)) {
      try {
        FFLogger().Log(&FEngine, TLogLevel::llInfo, "reading/writing broken");
      } catch (...) {
      }
    }
    return true;
  }
  // A stop is honoured between packets: a write under way always completes,
  // so that no packet, header or trailer reaches the file cut short. Only a
  // stalled call is given up.
  std::int64_t logged = FLogged.load();
  const bool out = StallTimedOut(&FEngine, FSince.load(), FWrite ? FEngine.FWriteTimeout : FEngine.FReadTimeout,
                                 logged, FWrite ? "writing" : "reading");
  FLogged.store(logged);
  return out;
}

std::unique_ptr<TCustomIO> TCustomFFmpeg::OpenOwnIO(const std::string& fileName, const std::shared_ptr<TIoWatch>& watch,
                                                    int& err) {
  err = 0;
  const bool write = watch->Writes();
  // The I/O may outlive any one record move: it keeps the watch alive itself.
  std::function<bool()> interrupted = [watch] { return watch->Interrupted(); };
  if (IsUnicodeUrl(fileName))
    return OpenUnicodeIO(fileName, write ? AVIO_FLAG_WRITE : AVIO_FLAG_READ, err, std::move(interrupted));
  if (FOnOpenIO)
    if (std::unique_ptr<TCustomIO> own = FOnOpenIO(*this, fileName, write, interrupted)) return own;
  // A pipe is read in short waits, so that a stall meets the read time-out.
  if (std::string path; !write && IsPipeFile(fileName, &path)) return OpenPipeIO(path, err, std::move(interrupted));
  return nullptr;
}

bool TCustomFFmpeg::FileNameFits(const std::string& fileName) {
  if (fileName.size() <= kMaxFileNameBytes) return true;
  // Cutting the name would open or replace a different file.
  FLastErrMsg = ErrorText(fileName, AVERROR(ENAMETOOLONG));
  return false;
}

const AVCodec* TCustomFFmpeg::FindCodecByName(const std::string& name, AVMediaType type, bool encoder) {
  const char* kind = encoder ? "encoder" : "decoder";
  const AVCodec* codec =
      encoder ? av::avcodec_find_encoder_by_name(name.c_str()) : av::avcodec_find_decoder_by_name(name.c_str());
  if (codec == nullptr) FatalErrorFmt("Unknown %s '%s'", kind, name.c_str());
  if (codec->type != type) FatalErrorFmt("Invalid %s type '%s'", kind, name.c_str());
  return codec;
}

const AVCodec* TCustomFFmpeg::ChooseDecoder(TOptionsContext& o, AVFormatContext* s, AVStream* st) {
  if (const TSpecifierOpt* name = StreamOptionValue(o.codec_names, s, st)) {
    const AVCodec* codec = FindCodecByName(std::get<std::string>(name->u), st->codecpar->codec_type, false);
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  return av::avcodec_find_decoder(st->codecpar->codec_id);
}

void TCustomFFmpeg::check_unused_options(AVDictionary* dict) {
  const AVDictionaryEntry* t = av::av_dict_get(dict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (t == nullptr) return;
  const std::string text = Format("Option %s not found.", t->key);
  if (HaltOnInvalidOption) FatalError(text);
  FLastErrMsg = text;
}

int TCustomFFmpeg::OpenInputFile(TOptionsContext* ctx, const std::string& fileName) {
  TOptionsContext& o = ctx != nullptr ? *ctx : optctx;

  const AVInputFormat* fmt = nullptr;
  if (o.format) {
    fmt = av::av_find_input_format(o.format->c_str());
    if (fmt == nullptr) {
      FLastErrMsg = Format("Unknown input format: \"%s\"", o.format->c_str());
      FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
      return AVERROR(EINVAL);
    }
  }

  // I/O of our own, if any, declared before ic so that it outlives ic on
  // every path (a failed open frees ic but leaves the I/O to us).
  std::unique_ptr<TCustomIO> io;
  AvInputContext ic(av::avformat_alloc_context());
  if (!ic) {
    FLastErrMsg = "avformat_alloc_context() failed";
    FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
    return AVERROR(ENOMEM);
  }

  // Capture parameters for grabbing demuxers: the last value given, whatever its specifier.
  if (!o.audio_sample_rate.empty())
    av::av_dict_set(Out(FOptions.format_opts), "sample_rate",
                    std::to_string(std::get<int>(o.audio_sample_rate.back().u)).c_str(), 0);
  if (!o.audio_channels.empty())
    av::av_dict_set(Out(FOptions.format_opts), "channels", std::to_string(std::get<int>(o.audio_channels.back().u)).c_str(), 0);
  if (!o.frame_rates.empty())
    av::av_dict_set(Out(FOptions.format_opts), "framerate", std::get<std::string>(o.frame_rates.back().u).c_str(), 0);
  if (!o.frame_sizes.empty())
    av::av_dict_set(Out(FOptions.format_opts), "video_size", std::get<std::string>(o.frame_sizes.back().u).c_str(), 0);
  if (!o.frame_pix_fmts.empty())
    av::av_dict_set(Out(FOptions.format_opts), "pixel_format", std::get<std::string>(o.frame_pix_fmts.back().u).c_str(), 0);

  ic->video_codec_id =
      Fvideo_codec_name ? FindCodecByName(*Fvideo_codec_name, AVMEDIA_TYPE_VIDEO, false)->id : AV_CODEC_ID_NONE;
  ic->audio_codec_id =
      Faudio_codec_name ? FindCodecByName(*Faudio_codec_name, AVMEDIA_TYPE_AUDIO, false)->id : AV_CODEC_ID_NONE;
  ic->subtitle_codec_id = Fsubtitle_codec_name
                              ? FindCodecByName(*Fsubtitle_codec_name, AVMEDIA_TYPE_SUBTITLE, false)->id
                              : AV_CODEC_ID_NONE;
  ic->flags |= AVFMT_FLAG_NONBLOCK;
  auto watch = std::make_shared<TIoWatch>(*this, false);
  ic->interrupt_callback = watch->Callback();

  // The context field is gone; the image demuxer's "loop" option does its job.
  // Other demuxers ignored the field, so they may leave the option unused.
  bool loopAdded = false;
  if (Floop_input) {
    FFLogger().Log(this, TLogLevel::llWarning,
                   "-loop_input is deprecated, use -loop 1\r\nNote, both loop options only work with -f image2");
    if (av::av_dict_get(FOptions.format_opts.get(), "loop", nullptr, 0) == nullptr) {
      av::av_dict_set_int(Out(FOptions.format_opts), "loop", Floop_input, 0);
      loopAdded = true;
    }
  }

  if (!FileNameFits(fileName)) {
    FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
    return AVERROR(ENAMETOOLONG);
  }
  watch->Stamp();
  int ioErr = 0;
  io = OpenOwnIO(fileName, watch, ioErr);
  if (ioErr < 0) {
    FLastErrMsg = ErrorText(fileName, ioErr);
    FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
    return ioErr;
  }
  if (io) {
    ic->pb = io->Context();
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  if (int err = av::avformat_open_input(Out(ic), fileName.c_str(), fmt, Out(FOptions.format_opts)); err < 0) {
    FLastErrMsg = watch->TimedOut() ? fileName + ": connecting/reading timeout" : ErrorText(fileName, err);
    FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
    return err;
  }
  if (loopAdded) av::av_dict_set(Out(FOptions.format_opts), "loop", nullptr, 0);
  check_unused_options(FOptions.format_opts.get());

  // Forced decoders are known before probing.
  for (unsigned i = 0; i < ic->nb_streams; ++i) ChooseDecoder(o, ic.get(), ic->streams[i]);

  std::vector<AvDictionary> probeOpts = StreamInfoOptions(ic.get(), FOptions.codec_opts.get());
  std::vector<AVDictionary*> rawOpts(probeOpts.size());
  for (std::size_t i = 0; i < probeOpts.size(); ++i) rawOpts[i] = probeOpts[i].release();

  if (FOnBeforeFindStreamInfo) FOnBeforeFindStreamInfo(*this, ic.get());

  watch->Stamp();
  const int ret = av::avformat_find_stream_info(ic.get(), rawOpts.empty() ? nullptr : rawOpts.data());
  for (std::size_t i = 0; i < rawOpts.size(); ++i) probeOpts[i].reset(rawOpts[i]);
  if (ret < 0) {
    ic.reset();
    FLastErrMsg = Format(watch->TimedOut() ? "%s: connecting/reading timeout" : "%s: could not find codec parameters",
                         fileName.c_str());
    FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
    return ret;
  }

  std::int64_t timestamp = o.start_time;
  if (ic->start_time != kNoPts) timestamp += ic->start_time;
  if (o.start_time != 0) {
    watch->Stamp();
    // Range seeking around the target; the library falls back to a backward
    // seek for demuxers without it.
    if (av::avformat_seek_file(ic.get(), -1, INT64_MIN, timestamp, INT64_MAX, 0) < 0)
      FFLogger().LogFmt(this, TLogLevel::llWarning, "%s: could not seek to position %0.3f", fileName.c_str(),
                        static_cast<double>(timestamp) / AV_TIME_BASE);
  }

  AddInputStreams(o, ic.get());
  av::av_dump_format(ic.get(), Fnb_input_files(), fileName.c_str(), 0);

  if (ic->duration != kNoPts && ic->duration - o.start_time > FInputDuration)
    FInputDuration = ic->duration - o.start_time;

  const int fileIndex = Fnb_input_files();
  GrowArray(Finput_files, fileIndex + 1);
  TInputFile& f = Finput_files.back();
  // After probing: demuxers without a header (MPEG program streams) find
  // their streams only then.
  f.ist_index = Fnb_input_streams() - static_cast<int>(ic->nb_streams);
  f.nb_streams = static_cast<int>(ic->nb_streams);
  f.rate_emu = o.rate_emu;
  f.loop = o.stream_loop;
  f.ts_offset = o.input_ts_offset - (Fcopy_ts ? 0 : timestamp);
  f.watch = std::move(watch);
  f.io = std::move(io);
  f.ctx = std::move(ic);

  for (const TSpecifierOpt& d : o.dump_attachment) {
    for (unsigned j = 0; j < f.ctx->nb_streams; ++j) {
      AVStream* st = f.ctx->streams[j];
      const int match = check_stream_specifier(f.ctx.get(), st, d.specifier);
      if (match < 0) FatalError(ErrorText("check_stream_specifier", match));
      if (match == 1) DumpAttachment(st, std::get<std::string>(d.u));
    }
  }

  probeOpts.clear();
  ResetOptionsContext(true);
  return fileIndex;
}

void TCustomFFmpeg::AddInputStreams(TOptionsContext& o, AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    GrowArray(Finput_streams, Fnb_input_streams() + 1);
    TInputStream& ist = Finput_streams.back();
    ist.st = st;
    ist.file_index = Fnb_input_files();
    ist.discard = 1;

    const AVCodec* chosen = ChooseDecoder(o, ic, st);
    ist.opts = FilterCodecOptions(FOptions.codec_opts.get(), chosen, ic, st);
    if (const TSpecifierOpt* v = StreamOptionValue(o.ts_scale, ic, st)) ist.ts_scale = std::get<double>(v->u);
    if (const TSpecifierOpt* v = StreamOptionValue(o.autorotate, ic, st)) ist.autorotate = std::get<int>(v->u);
    if (const TSpecifierOpt* v = StreamOptionValue(o.codec_tags, ic, st)) st->codecpar->codec_tag = CodecTagOf(std::get<std::string>(v->u));
    ist.avdec = chosen;

    // The stream carries parameters only: our decoder context is made from them.
    ist.dec_ctx.reset(av::avcodec_alloc_context3(chosen));
    if (!ist.dec_ctx) FatalError(ErrorText("avcodec_alloc_context3", AVERROR(ENOMEM)));
    if (int err = av::avcodec_parameters_to_context(ist.dec_ctx.get(), st->codecpar); err < 0)
      FatalError(ErrorText("avcodec_parameters_to_context", err));

    switch (st->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO: {
        // The time base the library's probing decoder worked with, as a
        // decoder context of our own does not get it before it is opened.
        ist.dec_ctx->time_base = av::av_stream_get_codec_timebase(st);
        ist.dec_ctx->ticks_per_frame = TicksPerFrame(st->codecpar->codec_id);
        const AVRational tb = ist.dec_ctx->time_base;
        const AVRational rate = st->r_frame_rate;
        if (tb.den != rate.num * ist.dec_ctx->ticks_per_frame || tb.num != rate.den)
          FFLogger().LogFmt(this, TLogLevel::llInfo,
                            "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) . "
                            "%2.2f (%d/%d)",
                            static_cast<int>(i), tb.num != 0 ? static_cast<double>(tb.den) / tb.num : 0.0, tb.den,
                            tb.num, rate.den != 0 ? static_cast<double>(rate.num) / rate.den : 0.0, rate.num,
                            rate.den);
        if (o.video_disable)
          st->discard = AVDISCARD_ALL;
        else if (Fvideo_discard)
          st->discard = static_cast<AVDiscard>(Fvideo_discard);
        break;
      }
      case AVMEDIA_TYPE_AUDIO:
        if (o.audio_disable) st->discard = AVDISCARD_ALL;
        break;
      case AVMEDIA_TYPE_DATA:
        if (o.data_disable) st->discard = AVDISCARD_ALL;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (o.subtitle_disable) st->discard = AVDISCARD_ALL;
        break;
      case AVMEDIA_TYPE_ATTACHMENT:
      case AVMEDIA_TYPE_UNKNOWN:
        break;
      default:
        throw std::logic_error("AddInputStreams: a stream of no known media type");
    }
  }
}

void TCustomFFmpeg::DumpAttachment(AVStream* st, const std::string& fileName) {
  const int fileIndex = Fnb_input_files() - 1;
  if (st->codecpar->extradata == nullptr || st->codecpar->extradata_size <= 0) {
    FFLogger().LogFmt(this, TLogLevel::llWarning, "No extradata to dump in stream #%d:%d.", fileIndex, st->index);
    return;
  }
  std::string name = fileName;
  if (name.empty()) {
    const AVDictionaryEntry* e = av::av_dict_get(st->metadata, "filename", nullptr, 0);
    if (e == nullptr)
      FatalErrorFmt("No filename specified and no \"filename\" tag in stream #%d:%d.", fileIndex, st->index);
    name = e->value;
  }

  const std::size_t colon = name.find(':');
  const bool protocolUrl = colon != std::string::npos && colon != 1 && !name.starts_with("file:");
  const bool mayWrite = (Ffile_overwrite && !Fno_file_overwrite) || protocolUrl ||
                        av::avio_check(name.c_str(), 0) == AVERROR(ENOENT);
  if (!mayWrite) {
    FLastErrMsg = Format("File \"%s\" already exists. Ignore.", name.c_str());
    FFLogger().Log(this, TLogLevel::llWarning, FLastErrMsg);
    return;
  }
  if (!FileNameFits(name)) {
    FFLogger().Log(this, TLogLevel::llWarning, FLastErrMsg);
    return;
  }

  TIoWatch watch(*this, true);
  watch.Stamp();
  AVIOInterruptCB cb = watch.Callback();
  AVIOContext* raw = nullptr;
  if (av::avio_open2(&raw, name.c_str(), AVIO_FLAG_WRITE, &cb, nullptr) < 0) {
    FFLogger().LogFmt(this, TLogLevel::llWarning, "Could not open file %s for writing.", name.c_str());
    return;
  }
  AvIo out(raw);
  watch.Stamp();
  av::avio_write(out.get(), st->codecpar->extradata, st->codecpar->extradata_size);
  av::avio_flush(out.get());
}

}  // namespace qv
