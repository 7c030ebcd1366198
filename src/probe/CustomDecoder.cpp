/*
 * Opens one media input through the format library and caches what the getters report: stream and
 * program counts, the first stream index of each kind, and the file size. LoadFile first closes
 * any previous file. It then allocates a context whose interrupt callback compares FLastRead with
 * the read time-out, opens the input, and reads the stream parameters. Only after that does it
 * call RefreshStreamsInfo. Unicode and pipe names are read through a TCustomIO that the component
 * owns alongside the context. Every getter checks its index against the cached counts, so the
 * cache must be refreshed each time FFileHandle changes. Failures are stored in FLastErrMsg and
 * logged.
 */
#include "probe/CustomDecoder.h"

#include <filesystem>
#include <system_error>

#include "engine/Options.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"
#include "runtime/PipeIO.h"
#include "runtime/UnicodeProtocol.h"

namespace qv {
namespace {

// A tag that is a whole integer; 0 when missing or not a number.
int TagNumber(const AVDictionary* dict, const char* key) {
  // Only std::runtime_error from ParseInt becomes 0; any other exception reaches the caller.
  try {
    return ParseInt(key, MetadataValue(dict, key, ""));
  } catch (const std::runtime_error&) {
    return 0;
  }
}

std::string StreamLanguage(const AVStream* st) { return MetadataValue(st->metadata, "language", ""); }

// A time base with denominator 0 cannot scale; repair it in the stream.
void RepairTimeBase(AVStream* st) {
  // Repairs the stream in place, so later readers also see a usable base. For example, 1/0 becomes
  // 1/1 and 0/0 becomes 0/1.
  if (st->time_base.den == 0) st->time_base.den = st->time_base.num != 0 ? st->time_base.num : 1;
}

// kNoPts maps to -1. Other values are rescaled from tb to kTimeBaseQ: with tb 1/90000, t = 180000
// becomes 2000000 microseconds.
std::int64_t Scaled(std::int64_t t, AVRational tb) { return t == kNoPts ? -1 : av::av_rescale_q(t, tb, kTimeBaseQ); }

}  // namespace

// A virtual call during construction runs this class's RefreshStreamsInfo, not an override; with
// no file, every cached value becomes -1.
TCustomDecoder::TCustomDecoder() { RefreshStreamsInfo(); }

// The members free the options, the context and its I/O, in that order.
TCustomDecoder::~TCustomDecoder() = default;

bool TCustomDecoder::LoadAVLib(const std::string& APath) { return LoadLibrarySet(APath, kDecoderLibraries, FLastErrMsg); }
bool TCustomDecoder::AVLibLoaded() { return LibrarySetLoaded(kDecoderLibraries); }
bool TCustomDecoder::UnloadAVLib() { return UnloadLibrarySet(kDecoderLibraries); }

void TCustomDecoder::ReportError(const std::string& msg, TLogLevel level) {
  FLastErrMsg = msg;
  FFLogger().Log(this, level, msg);
}

// Logged at warning level, unlike the index errors, which are logged as errors.
bool TCustomDecoder::CheckFileLoaded() {
  if (FFileHandle != nullptr) return true;
  ReportError("file not loaded.", TLogLevel::llWarning);
  return false;
}

// Called after each successful load, so options set by opt_default apply to that one load.
void TCustomDecoder::RecreateOptions() { ResetOptionHolders(FOptions, Fsws_flags); }

// Runs inside library calls on whatever thread is in them. It returns 1 to abort once
// StallTimedOut judges the read stalled; FTimeoutLogged is what LoadFile later compares with
// FLastRead to detect that case. It is noexcept because the caller is C code.
int TCustomDecoder::InterruptCallback(void* opaque) noexcept {
  auto* self = static_cast<TCustomDecoder*>(opaque);
  return StallTimedOut(self, self->FLastRead, self->ReadTimeout(), self->FTimeoutLogged, "reading") ? 1 : 0;
}

bool TCustomDecoder::LoadFile(const std::string& AFileName, const std::string& AFormatName) {
  FFLoader().CheckLibAV(kDecoderLibraries);
  // CloseFile skips resetting the options and the forced format while FLoading is set, so options
  // given for this load survive the close of the previous file. The flag is cleared again if
  // CloseFile throws.
  FLoading = true;
  try {
    CloseFile();
  } catch (...) {
    FLoading = false;
    throw;
  }
  FLoading = false;

  // A null format lets the library probe the input itself.
  const AVInputFormat* fmt = nullptr;
  if (!AFormatName.empty()) {
    fmt = av::av_find_input_format(AFormatName.c_str());
    if (fmt == nullptr) {
      ReportError(Format("Unknown input format: %s", AFormatName.c_str()), TLogLevel::llError);
      // FLoading is false by now, so this close also discards the options given for the failed
      // load.
      CloseFile();
      return false;
    }
  }

  // Declared before ctx: a failed open frees ctx but leaves the I/O to us.
  std::unique_ptr<TCustomIO> io;
  AvInputContext ctx(av::avformat_alloc_context());
  if (!ctx) {
    // An allocation failure is reported with the library's out-of-memory text.
    FLastErrMsg = ErrorText(AFileName, AVERROR(ENOMEM));
    CloseFile();
    return false;
  }
  ctx->interrupt_callback.callback = &TCustomDecoder::InterruptCallback;
  ctx->interrupt_callback.opaque = this;
  // Restarts the stall clock, so the time-out is measured from the start of this open.
  FLastRead = av::av_gettime();
  // IsUnicodeUrl is checked first; for such names IsPipeFile never runs and pipe stays empty,
  // which selects OpenUnicodeIO below.
  if (std::string pipe; IsUnicodeUrl(AFileName) || IsPipeFile(AFileName, &pipe)) {
    // The library does not ask the interrupt callback around our own I/O; a
    // pipe is read in short waits, so that a stall meets the read time-out.
    int err = 0;
    // The custom I/O asks the same callback, so both paths share one time-out state.
    const auto interrupted = [this] { return InterruptCallback(this) != 0; };
    io = pipe.empty() ? OpenUnicodeIO(AFileName, AVIO_FLAG_READ, err, interrupted) : OpenPipeIO(pipe, err, interrupted);
    if (!io) {
      FLastErrMsg = ErrorText(AFileName, err);
      CloseFile();
      return false;
    }
    ctx->pb = io->Context();
    // With this flag the library leaves pb open when it closes the context; io, and later
    // FOwnedIO, keeps ownership of it.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // On failure the library frees the context and empties the handle.
  const int ret = av::avformat_open_input(Out(ctx), AFileName.c_str(), fmt, Out(FOptions.format_opts));
  // A read cut short by the time-out can still leave enough for a format
  // guess; what was guessed from a stalled source is not the file.
  if (ret < 0 || FTimeoutLogged == FLastRead) {
    // Said as the time-out, not as the "immediate exit" the libraries report.
    FLastErrMsg = FTimeoutLogged == FLastRead ? AFileName + ": connecting/reading timeout" : ErrorText(AFileName, ret);
    CloseFile();
    return false;
  }
  // The I/O is moved in first. FOwnedIO is declared before FOwnedHandle, so it is destroyed after
  // the context that reads through it.
  FOwnedIO = std::move(io);
  FOwnedHandle = std::move(ctx);
  FFileHandle = FOwnedHandle.get();
  // Marks the context as the component's own, unlike one given through SetFileHandle.
  FOwnHandle = true;

  // After avformat_open_input, format_opts holds only the entries the library did not consume, so
  // each remaining one is reported.
  for (const AVDictionaryEntry* e = nullptr;
       (e = av::av_dict_get(FOptions.format_opts.get(), "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr;)
    FFLogger().LogFmt(this, TLogLevel::llError, "Option %s not found, ignored.", e->key);

  FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;

  if (FOnBeforeFindStreamInfo) {
    // The pointer is copied so that the lambda captures the handle itself rather than the member.
    AVFormatContext* handle = FFileHandle;
    if (FTriggerEventInMainThread)
      MainThread::Synchronize([this, handle] { FOnBeforeFindStreamInfo(*this, handle); });
    else
      FOnBeforeFindStreamInfo(*this, handle);
  }

  // One dictionary per stream. The library may replace the entries of the raw array, so ownership
  // is released for the call and taken back afterwards; whatever the library leaves is then freed
  // by AvDictionary.
  std::vector<AvDictionary> streamOpts = StreamInfoOptions(FFileHandle, FOptions.codec_opts.get());
  std::vector<AVDictionary*> raw(streamOpts.size());
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = streamOpts[i].release();
  // Restarts the stall clock for the stream-information step, which reads on its own.
  FLastRead = av::av_gettime();
  const int found = av::avformat_find_stream_info(FFileHandle, raw.empty() ? nullptr : raw.data());
  for (std::size_t i = 0; i < raw.size(); ++i) streamOpts[i].reset(raw[i]);
  streamOpts.clear();
  // Stream facts from a stalled source are partial: the time-out is the result.
  if (found < 0 || FTimeoutLogged == FLastRead) {
    FLastErrMsg = Format(FTimeoutLogged == FLastRead ? "%s: connecting/reading timeout" : "%s: could not find codec parameters",
                         AFileName.c_str());
    CloseFile();
    return false;
  }
  // Clears the end and error flags that probing may have set, so later reads are not treated as
  // already ended.
  if (FFileHandle->pb != nullptr) {
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }

  RefreshStreamsInfo();
  RecreateOptions();
  // The forced format is remembered only on success.
  FForceFormat = AFormatName;
  return true;
}

void TCustomDecoder::CloseFile() {
  // During LoadFile the pending options and forced format are kept. Options are recreated only
  // while the libraries are loaded.
  if (!FLoading) {
    if (AVLibLoaded()) RecreateOptions();
    FForceFormat.clear();
  }
  if (FFileHandle != nullptr) {
    // For a caller's context from SetFileHandle, FOwnedHandle is empty, so this reset frees
    // nothing and the pointer is simply dropped.
    FOwnedHandle.reset();
    FFileHandle = nullptr;
    FOwnHandle = false;
  }
  FOwnedIO.reset();  // after the context that reads through it
  RefreshStreamsInfo();
}

void TCustomDecoder::SetFileHandle(AVFormatContext* Value) {
  // Setting the current handle again returns early; otherwise CloseFile would free or drop the
  // very context being set.
  if (Value == FFileHandle) return;
  FFLoader().CheckLibAV(kDecoderLibraries);
  CloseFile();
  FFileHandle = Value;
  FOwnHandle = false;
  RefreshStreamsInfo();
}

bool TCustomDecoder::opt_default(const std::string& opt, const std::string& arg) {
  if (!AVLibLoaded()) {
    ReportError("libav not loaded.", TLogLevel::llError);
    return false;
  }
  // Creates the option holders on first use, for example when no file has been loaded yet.
  if (!FOptions.sws_opts && !FOptions.format_opts && !FOptions.codec_opts) RecreateOptions();
  return SetDefaultOption(FOptions, opt, arg, FLastErrMsg) == 0;
}

// Needs an open FFileHandle; RefreshStreamsInfo calls it only after its null check. If the I/O
// size is 0 or negative, as for pipes and streams, the size is taken from the file system by the
// context's URL. The error_code overloads keep failures from throwing. When both sources fail, the
// I/O value (0 without pb) is returned.
std::int64_t TCustomDecoder::ContextFileSize() const {
  const std::int64_t size = FFileHandle->pb != nullptr ? av::avio_size(FFileHandle->pb) : 0;
  if (size > 0) return size;
  std::error_code ec;
  const std::filesystem::path path(FileName());
  if (std::filesystem::is_regular_file(path, ec)) {
    const auto fsSize = std::filesystem::file_size(path, ec);
    if (!ec) return static_cast<std::int64_t>(fsSize);
  }
  return size;
}

void TCustomDecoder::RefreshStreamsInfo() {
  // Everything is first reset to -1, meaning no file. Counts become 0 only once a file is open,
  // and a first index stays -1 when no stream has that kind. For streams video, audio, audio the
  // result is Video 1, Audio 2, FirstVideo 0, FirstAudio 1.
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (FFileHandle == nullptr) return;
  FFileSize = ContextFileSize();
  FStreamCount = static_cast<int>(FFileHandle->nb_streams);
  FProgramCount = static_cast<int>(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; ++i) {
    switch (FFileHandle->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ++FVideoStreamCount;
        if (FFirstVideoStreamIndex == -1) FFirstVideoStreamIndex = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        ++FAudioStreamCount;
        if (FFirstAudioStreamIndex == -1) FFirstAudioStreamIndex = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ++FSubtitleStreamCount;
        if (FFirstSubtitleStreamIndex == -1) FFirstSubtitleStreamIndex = i;
        break;
      default:
        break;
    }
  }
}

std::string TCustomDecoder::FileName() const {
  return FFileHandle != nullptr && FFileHandle->url != nullptr ? FFileHandle->url : "";
}
std::string TCustomDecoder::FormatName() const {
  return FFileHandle != nullptr && FFileHandle->iformat != nullptr ? FFileHandle->iformat->name : "";
}
std::string TCustomDecoder::FormatLongName() const {
  return FFileHandle != nullptr && FFileHandle->iformat != nullptr && FFileHandle->iformat->long_name != nullptr
             ? FFileHandle->iformat->long_name
             : "";
}

namespace {

// Does no bounds check; callers validate the index first.
bool StreamOfKind(AVFormatContext* ctx, int index, AVMediaType kind) {
  return ctx->streams[index]->codecpar->codec_type == kind;
}

}  // namespace

bool TCustomDecoder::IsStreamOfKind(int AStreamIndex, AVMediaType kind) {
  if (!CheckFileLoaded()) return false;
  // Checked against the cached FStreamCount, so the cache must match FFileHandle.
  if (AStreamIndex < 0 || AStreamIndex >= FStreamCount) {
    ReportError(Format("stream index #%d is invalid.", AStreamIndex), TLogLevel::llError);
    return false;
  }
  return StreamOfKind(FFileHandle, AStreamIndex, kind);
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) { return IsStreamOfKind(AStreamIndex, AVMEDIA_TYPE_AUDIO); }

bool TCustomDecoder::IsVideoStream(int AStreamIndex) { return IsStreamOfKind(AStreamIndex, AVMEDIA_TYPE_VIDEO); }

bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
  return IsStreamOfKind(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

TAVProgram TCustomDecoder::GetProgrames(int Index) {
  if (!CheckFileLoaded()) return {};
  // A file with no programs reports "no program found." before any index check.
  if (FProgramCount <= 0) {
    ReportError("no program found.", TLogLevel::llError);
    return {};
  }
  if (Index < 0 || Index >= FProgramCount) {
    ReportError(Format("program index #%d is invalid.", Index), TLogLevel::llError);
    return {};
  }
  const AVProgram* p = FFileHandle->programs[Index];
  TAVProgram r;
  r.id = p->id;
  r.flags = p->flags;
  r.discard = p->discard;
  // The indices are copied, so the record stays valid after the file is closed.
  r.stream_index.assign(p->stream_index, p->stream_index + p->nb_stream_indexes);
  r.nb_stream_indexes = p->nb_stream_indexes;
  return r;
}

namespace {

// Checks the index for a stream getter: -1 on failure with msg set.
int ChooseStream(AVFormatContext* ctx, int index, int first, int count, AVMediaType kind, const char* kindName,
                 std::string& msg) {
  // A negative index means the first stream of the kind: index -1 with first 2 gives 2. An index
  // in range is still checked for kind, so asking for stream 0 as video when it is audio gives
  // "stream #0 is not video stream.".
  if (index < 0) {
    if (first == -1) {
      msg = Format("no %s stream.", kindName);
      return -1;
    }
    index = first;
  } else if (index >= count) {
    msg = Format("stream index #%d is invalid.", index);
    return -1;
  }
  if (!StreamOfKind(ctx, index, kind)) {
    msg = Format("stream #%d is not %s stream.", index, kindName);
    return -1;
  }
  return index;
}

template <class Info>
void FillTimes(Info& info, AVStream* st) {
  // The time base is repaired before scaling, so Scaled never rescales by a zero denominator.
  RepairTimeBase(st);
  info.StartTime = st->start_time;
  info.Duration = st->duration;
  info.StartTimeScaled = Scaled(st->start_time, st->time_base);
  info.DurationScaled = Scaled(st->duration, st->time_base);
  // The bit rate is narrowed to int.
  info.BitRate = static_cast<int>(st->codecpar->bit_rate);
}

}  // namespace

AVStream* TCustomDecoder::InfoStream(int Index, int first, AVMediaType kind, const char* kindName) {
  if (!CheckFileLoaded()) return nullptr;
  std::string msg;
  const int i = ChooseStream(FFileHandle, Index, first, FStreamCount, kind, kindName, msg);
  if (i < 0) {
    ReportError(msg, TLogLevel::llError);
    return nullptr;
  }
  return FFileHandle->streams[i];
}

TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int Index) {
  TVideoStreamInfo info;
  AVStream* st = InfoStream(Index, FFirstVideoStreamIndex, AVMEDIA_TYPE_VIDEO, "video");
  if (st == nullptr) return info;
  const AVCodecParameters* par = st->codecpar;
  info.Language = StreamLanguage(st);
  info.CodecName = CodecDescription(par, false);
  FillTimes(info, st);
  info.Height = par->height;
  info.Width = par->width;
  const AVRational sar = par->sample_aspect_ratio;
  // Display aspect is width × SAR / height. For 720×576 with SAR 16/15: 768 / 576 ≈ 1.333. It is
  // 0, not -1, when the SAR or the height is unknown.
  info.AspectRatio = sar.num == 0 || sar.den == 0 || par->height == 0
                         ? 0.0f
                         : static_cast<float>(par->width * av_q2d(sar) / par->height);
  info.PixFmt = static_cast<AVPixelFormat>(par->format);
  // Falls back to r_frame_rate when the average rate has a zero part.
  info.FrameRate = st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0 ? st->avg_frame_rate : st->r_frame_rate;
  return info;
}

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int Index) {
  TAudioStreamInfo info;
  AVStream* st = InfoStream(Index, FFirstAudioStreamIndex, AVMEDIA_TYPE_AUDIO, "audio");
  if (st == nullptr) return info;
  const AVCodecParameters* par = st->codecpar;
  info.Language = StreamLanguage(st);
  info.CodecName = CodecDescription(par, false);
  FillTimes(info, st);
  info.Channels = par->ch_layout.nb_channels;
  info.SampleRate = par->sample_rate;
  info.SampleFormat = static_cast<AVSampleFormat>(par->format);
  return info;
}

TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int Index) {
  TSubtitleStreamInfo info;
  const AVStream* st = InfoStream(Index, FFirstSubtitleStreamIndex, AVMEDIA_TYPE_SUBTITLE, "subtitle");
  if (st == nullptr) return info;
  info.Language = StreamLanguage(st);
  info.CodecName = CodecDescription(st->codecpar, false);
  return info;
}

TFileStreamInfo TCustomDecoder::FileStreamInfo() {
  TFileStreamInfo info;
  if (!CheckFileLoaded()) return info;
  const AVDictionary* tags = FFileHandle->metadata;
  info.StartTime = FFileHandle->start_time;
  // Duration kNoPts is returned as -1, while StartTime is passed through and may be kNoPts.
  info.Duration = FFileHandle->duration == kNoPts ? -1 : FFileHandle->duration;
  info.BitRate = static_cast<int>(FFileHandle->bit_rate);
  // The context has no time stamp field any more; the creation time tag holds it.
  info.TimeStamp = 0;
  const std::string created = MetadataValue(tags, "creation_time", "");
  std::int64_t when = 0;
  // Parsed as a date, in microseconds since 1970; an unparsable tag leaves TimeStamp at 0.
  if (!created.empty() && av::av_parse_time(&when, created.c_str(), 0) >= 0) info.TimeStamp = when;
  // Year and Track are 0, not -1, when the tag is missing or not a number.
  info.Year = TagNumber(tags, "year");
  info.Track = TagNumber(tags, "track");
  info.Title = MetadataValue(tags, "title", "");
  info.Author = MetadataValue(tags, "author", "");
  info.Copyright = MetadataValue(tags, "copyright", "");
  info.Comment = MetadataValue(tags, "comment", "");
  info.Album = MetadataValue(tags, "album", "");
  info.Genre = MetadataValue(tags, "genre", "");
  return info;
}

}  // namespace qv
