// The handlers of the option table: options that need more than storing a
// value, and the aliases that rewrite themselves into other options.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"
#include "runtime/platform/Time.h"

namespace qv {

namespace {

// strtol with automatic base (0x hexadecimal, leading 0 octal), limited to int.
int ReadInt(const char* text, const char** end) {
  // strtol with base 0 picks the base from the prefix, so "0x1F" reads as 31 and "017" as 15. stop
  // points at the first unread character, and callers use it to find the text after the number.
  char* stop = nullptr;
  long v = std::strtol(text, &stop, 0);
  if (end) *end = stop;
  // long may be wider than int, so values past the int range are pinned to its ends before the
  // cast. For example, "3000000000" becomes 2147483647.
  if (v > 2147483647L) v = 2147483647L;
  if (v < -2147483647L - 1) v = -2147483647L - 1;
  return static_cast<int>(v);
}

// Stores the message in the caller's error string, logs it at the given level and returns EINVAL
// as an AVERROR code. This lets a handler report and fail in a single return statement.
int Fail(std::string& error, int level, const std::string& msg) {
  error = msg;
  LogOptionMessage(level, msg);
  return AVERROR(EINVAL);
}

// Pairs a name accepted by -loglevel with the library log level it sets.
struct TLevelName {
  const char* name;
  int level;
};
// opt_loglevel searches these names in order and also lists them in its error message, so this
// order is the order users see.
constexpr TLevelName kLogLevels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
                                     {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING},
                                     {"info", AV_LOG_INFO},       {"verbose", AV_LOG_VERBOSE},
                                     {"debug", AV_LOG_DEBUG}};

}  // namespace

// Warns instead of failing. Returning 0 lets parsing go on, while FLastOptionError still holds the
// warning text.
int TCustomFFmpeg::opt_show_ignored(const std::string& opt, const std::string&) {
  FLastOptionError = Format("options \"%s\" not supported, ignore", opt.c_str());
  LogOptionMessage(AV_LOG_WARNING, FLastOptionError);
  return 0;
}

// Consumes the option and drops its value without any message, and reports success.
int TCustomFFmpeg::opt_accept(const std::string&, const std::string&) { return 0; }

// Unlike opt_show_ignored, this returns a negative value. ParseOption then reports the failure,
// and with HaltOnInvalidOption set, ParseOptions stops.
int TCustomFFmpeg::opt_unsupported(const std::string& opt, const std::string&) {
  return Fail(FLastOptionError, AV_LOG_ERROR, Format("options \"%s\" not supported", opt.c_str()));
}

int TCustomFFmpeg::opt_removed_crop(const std::string& opt, const std::string&) {
  return Fail(FLastOptionError, AV_LOG_ERROR,
              Format("Option \"%s\" has been removed, use the crop filter instead", opt.c_str()));
}

int TCustomFFmpeg::opt_removed_pad(const std::string& opt, const std::string&) {
  return Fail(FLastOptionError, AV_LOG_ERROR,
              Format("Option \"%s\" has been removed, use the pad filter instead", opt.c_str()));
}

// Names are tried first, then a plain decimal number. For example, "info" sets AV_LOG_INFO and
// "32" sets level 32, while "" and "3x" reach the error that lists every name.
int TCustomFFmpeg::opt_loglevel(const std::string&, const std::string& arg) {
  for (const TLevelName& l : kLogLevels) {
    if (arg == l.name) {
      av::av_log_set_level(l.level);
      return 0;
    }
  }
  // An empty argument skips strtol, because end would point at the terminator and "" would pass as
  // level 0.
  if (!arg.empty()) {
    char* end = nullptr;
    // errno is cleared so that an ERANGE from this strtol call is not confused with an earlier
    // value.
    errno = 0;
    const long level = std::strtol(arg.c_str(), &end, 10);
    // The whole string must be consumed and the value must fit an int; the range check matters
    // where long is 64-bit.
    if (*end == '\0' && errno == 0 && level >= -2147483647L - 1 && level <= 2147483647L) {
      av::av_log_set_level(static_cast<int>(level));
      return 0;
    }
  }
  std::string msg = Format("Invalid loglevel \"%s\". Possible levels are numbers or:\r\n", arg.c_str());
  for (const TLevelName& l : kLogLevels) msg += Format("\"%s\"\r\n", l.name);
  return Fail(FLastOptionError, AV_LOG_ERROR, msg);
}

// Raises the global log level to debug first, then passes the value to the library's "debug"
// option. The level changes even when setting that option fails.
int TCustomFFmpeg::opt_debug(const std::string&, const std::string& arg) {
  av::av_log_set_level(AV_LOG_DEBUG);
  return SetDefaultOption(FOptions, "debug", arg, FLastOptionError);
}

int TCustomFFmpeg::opt_pass(const std::string& opt, const std::string& arg) {
  int pass;
  try {
    // ParseInt throws runtime_error with its own message on unparsable text, and that message
    // becomes the option error.
    pass = ParseInt(opt, arg);
  } catch (const std::runtime_error& e) {
    return Fail(FLastOptionError, AV_LOG_ERROR, e.what());
  }
  // Only passes 1 to 3 are accepted. For example, "0" or "4" fails with the range message, and
  // Fdo_pass keeps its previous value.
  if (pass < 1 || pass > 3)
    return Fail(FLastOptionError, AV_LOG_ERROR,
                Format("The value for \"%s\" was \"%s\" which is not within %d - %d", opt.c_str(), arg.c_str(), 1, 3));
  Fdo_pass = pass;
  return 0;
}

int TCustomFFmpeg::opt_passlogfile(const std::string&, const std::string& arg) {
  // The prefix is stored regardless of the library option. SetDefaultOption's result is discarded,
  // so this handler returns 0 in every case.
  Fpass_logfilename_prefix = arg;
  // Only some encoders know the option; their absence is no error here.
  SetDefaultOption(FOptions, "passlogfile", arg, FLastOptionError);
  return 0;
}

int TCustomFFmpeg::opt_vstats(const std::string&, const std::string&) {
  // The file name comes from the local wall-clock time, and the argument is ignored. For example,
  // 14:05:09 gives "vstats_140509.log".
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  platform::LocalTime(now, local);
  Fvstats_filename = Format("vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
  return 0;
}

int TCustomFFmpeg::opt_vstats_file(const std::string&, const std::string& arg) {
  // An explicit name replaces the time-based one from opt_vstats; whichever of the two is parsed
  // last wins.
  Fvstats_filename = arg;
  return 0;
}

int TCustomFFmpeg::opt_video_channel(const std::string&, const std::string& arg) {
  // Deprecated alias: it warns, then sets the library "channel" option to the same value.
  LogOptionMessage(AV_LOG_WARNING, "This option is deprecated, use -channel.");
  return SetDefaultOption(FOptions, "channel", arg, FLastOptionError);
}

int TCustomFFmpeg::opt_video_standard(const std::string&, const std::string& arg) {
  LogOptionMessage(AV_LOG_WARNING, "This option is deprecated, use -standard.");
  return SetDefaultOption(FOptions, "standard", arg, FLastOptionError);
}

int TCustomFFmpeg::opt_vhook(const std::string&, const std::string& arg) {
  // The argument is split on '|' if it contains one, otherwise on spaces. A hook argument
  // containing spaces therefore needs '|' separators.
  const char separator = arg.find('|') != std::string::npos ? '|' : ' ';
  std::vector<std::string> words;
  std::size_t pos = 0;
  // At most 254 words are collected, and any text past them is dropped.
  while (pos < arg.size() && words.size() < 254) {
    // find returns npos for the last word; min clamps that to the size so substr takes the rest of
    // the string.
    const std::size_t end = std::min(arg.find(separator, pos), arg.size());
    // Empty pieces from repeated separators are skipped. For example, "a||b" gives the two words
    // "a" and "b".
    if (end > pos) words.push_back(arg.substr(pos, end - pos));
    pos = end + 1;
  }
  // A hook that cannot be added goes to FatalError rather than to the return value.
  if (AddVideoHook(words) < 0) FatalError("Failed to add video hook function: " + arg);
  Fusing_vhook = 1;
  return 0;
}

int TCustomFFmpeg::opt_VideoHookBitsPixel(const std::string& opt, const std::string& arg) {
  int bitsPixel;
  try {
    bitsPixel = ParseInt(opt, arg);
  } catch (const std::runtime_error& e) {
    return Fail(FLastOptionError, AV_LOG_ERROR, e.what());
  }
  SetVideoHookBitsPixel(bitsPixel);
  return 0;
}

// ParseOption routes unknown option names to this row, and the name and value go straight to the
// library options in FOptions.
int TCustomFFmpeg::opt_default(const std::string& opt, const std::string& arg) {
  return SetDefaultOption(FOptions, opt, arg, FLastOptionError);
}

// [-]file[:specifier][,syncfile[:syncspecifier]]
int TCustomFFmpeg::opt_map(TOptionsContext& o, const std::string&, const std::string& arg) {
  // "[label]": a filter graph's output, found when the output file opens.
  if (arg.starts_with('[')) {
    // The label is the text between '[' and the first ']', so "[out]" gives "out". Only the label
    // is set on the new entry here.
    o.stream_maps.emplace_back().label = arg.substr(1, arg.find(']') - 1);
    return 0;
  }
  // A leading '-' makes this an exclusion. It disables matching maps that are already present
  // instead of adding new ones.
  const bool negative = !arg.empty() && arg[0] == '-';
  std::string map = negative ? arg.substr(1) : arg;
  // The full text, without the '-' but before the sync part is cut off, is kept for error
  // messages.
  const std::string mapText = map;

  int syncFile = -1;
  int syncStream = -1;
  // The sync source follows a comma. For example, "0:v,1:a" maps file 0's video streams and syncs
  // them to the first audio stream of file 1.
  const std::size_t comma = map.find(',');
  if (comma != std::string::npos) {
    const std::string sync = map.substr(comma + 1);
    map.resize(comma);
    const char* p = nullptr;
    syncFile = ReadInt(sync.c_str(), &p);
    if (syncFile < 0 || syncFile >= Fnb_input_files()) FatalErrorFmt("Invalid sync file index: %d.", syncFile);
    // Skips the one character after the sync file index, normally the ':' before its specifier.
    if (*p) ++p;
    const TInputFile& f = Finput_files[static_cast<std::size_t>(syncFile)];
    // Only the first stream that matches becomes the sync stream.
    for (int i = 0; i < f.nb_streams; ++i) {
      if (check_stream_specifier(f.ctx.get(), f.ctx->streams[i], p) == 1) {
        syncStream = i;
        break;
      }
    }
    if (syncStream < 0)
      FatalErrorFmt("Sync stream specification in map %s does not match any streams.", mapText.c_str());
  }

  const char* p = nullptr;
  // For "1:a:0", fileIdx is 1 and spec is "a:0"; a bare "1" leaves spec empty.
  const int fileIdx = ReadInt(map.c_str(), &p);
  if (fileIdx < 0 || fileIdx >= Fnb_input_files()) FatalErrorFmt("Invalid input file index: %d.", fileIdx);
  const std::string spec = *p == ':' ? p + 1 : p;

  bool matched = false;
  if (negative) {
    // Each earlier map of this file whose stream matches spec gets its disabled flag set rather
    // than being removed.
    for (TStreamMap& m : o.stream_maps) {
      matched = true;
      const TInputFile& f = Finput_files[static_cast<std::size_t>(m.file_index)];
      if (m.file_index == fileIdx && check_stream_specifier(f.ctx.get(), f.ctx->streams[m.stream_index], spec) > 0)
        m.disabled = 1;
    }
  } else {
    const TInputFile& f = Finput_files[static_cast<std::size_t>(fileIdx)];
    // Each matching stream of the file gets its own map entry, in stream order, all with the same
    // sync source.
    for (int i = 0; i < f.nb_streams; ++i) {
      if (check_stream_specifier(f.ctx.get(), f.ctx->streams[i], spec) <= 0) continue;
      // The array grows by one, so the new entry is back(), and the writes below fill it.
      GrowArray(o.stream_maps, static_cast<int>(o.stream_maps.size()) + 1);
      TStreamMap& m = o.stream_maps.back();
      m.file_index = fileIdx;
      m.stream_index = i;
      // Without a sync part, each stream is its own sync reference.
      m.sync_file_index = syncFile >= 0 ? syncFile : fileIdx;
      m.sync_stream_index = syncFile >= 0 ? syncStream : i;
      matched = true;
    }
  }
  if (!matched) FatalErrorFmt("Stream map \"%s\" matches no streams.", mapText.c_str());
  return 0;
}

int TCustomFFmpeg::opt_map_channel(TOptionsContext& o, const std::string&, const std::string& arg) {
  // The new entry is appended first, and sscanf fills its fields in place.
  GrowArray(o.audio_channel_maps, static_cast<int>(o.audio_channel_maps.size()) + 1);
  TAudioChannelMap& m = o.audio_channel_maps.back();

  // First form: "-1" or "-1:ofile.ostream" mutes a channel. n counts the fields that sscanf
  // filled, so "-1:0.1" gives 3.
  int n = std::sscanf(arg.c_str(), "%d:%d.%d", &m.channel_idx, &m.ofile_idx, &m.ostream_idx);
  if ((n == 1 || n == 3) && m.channel_idx == -1) {
    m.file_idx = m.stream_idx = -1;
    if (n == 1) m.ofile_idx = m.ostream_idx = -1;
    return 0;
  }
  // Second form: "file.stream.channel" with an optional ":ofile.ostream". For example, "0.1.2:0.0"
  // gives n = 5 and "0.1.2" gives 3.
  n = std::sscanf(arg.c_str(), "%d.%d.%d:%d.%d", &m.file_idx, &m.stream_idx, &m.channel_idx, &m.ofile_idx,
                  &m.ostream_idx);
  if (n != 3 && n != 5)
    FatalError("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
  // Output indices of -1 mean that no output stream was named.
  if (n != 5) m.ofile_idx = m.ostream_idx = -1;

  // The checks run in order: file, stream, audio type, then channel count. Each one needs the
  // object that the previous check found.
  if (m.file_idx < 0 || m.file_idx >= Fnb_input_files())
    FatalErrorFmt("mapchan: invalid input file index: %d", m.file_idx);
  const TInputFile& f = Finput_files[static_cast<std::size_t>(m.file_idx)];
  if (m.stream_idx < 0 || m.stream_idx >= f.nb_streams)
    FatalErrorFmt("mapchan: invalid input file stream index #%d.%d", m.file_idx, m.stream_idx);
  const AVCodecParameters* par = f.ctx->streams[m.stream_idx]->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO)
    FatalErrorFmt("mapchan: stream #%d.%d is not an audio stream.", m.file_idx, m.stream_idx);
  if (m.channel_idx < 0 || m.channel_idx >= par->ch_layout.nb_channels)
    FatalErrorFmt("mapchan: invalid audio channel #%d.%d.%d", m.file_idx, m.stream_idx, m.channel_idx);
  return 0;
}

// Reads a metadata spec. Empty or 'g' means global; 's', 'c' and 'p' take an optional ":index".
// For example, "c:2" sets type 'c' and index 2, while "c" leaves index as it was.
int TCustomFFmpeg::ParseMetaType(const std::string& text, char& type, int& index) {
  if (text.empty()) {
    type = 'g';
    return 0;
  }
  type = text[0];
  switch (type) {
    case 'g':
      return 0;
    case 's':
    case 'c':
    case 'p':
      if (text.size() > 1 && text[1] == ':') index = ReadInt(text.c_str() + 2, nullptr);
      return 0;
    // Any other letter is an error; type is left set to that letter and the message is logged as
    // fatal.
    default:
      FLastErrMsg = Format("Invalid metadata type %c.", type);
      FFLogger().Log(this, TLogLevel::llFatal, FLastErrMsg);
      FLastOptionError = FLastErrMsg;
      return AVERROR(EINVAL);
  }
}

int TCustomFFmpeg::opt_map_meta_data(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  // Deprecated spelling: it warns, then runs opt_map_metadata with the same option and argument.
  LogOptionMessage(AV_LOG_WARNING, "-map_meta_data is deprecated and will be removed soon. Use -map_metadata instead.");
  return opt_map_metadata(o, opt, arg);
}

// -map_metadata[:outspec] infile[,inspec]
int TCustomFFmpeg::opt_map_metadata(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  // m[1] describes the input side and m[0] the output side.
  TAMetadataMap m{};
  const char* p = nullptr;
  // The file index comes first, and p is left just after its digits. For example, "1,s:0" gives
  // file 1 and the input spec "s:0".
  m[1].file_idx = ReadInt(arg.c_str(), &p);
  // p + 1 skips the separator after the number. A bare "1" passes the empty string, which
  // ParseMetaType reads as global.
  if (int ret = ParseMetaType(*p ? p + 1 : p, m[1].type_, m[1].index); ret < 0) return ret;
  const std::size_t colon = opt.find(':');
  // The output spec comes from the option's suffix, so -map_metadata:s:0 gives "s:0". Without a
  // suffix the output side is global.
  if (int ret = ParseMetaType(colon != std::string::npos ? opt.substr(colon + 1) : "g", m[0].type_, m[0].index);
      ret < 0)
    return ret;

  // A kind named on either side is marked as manually mapped in the context.
  if (m[0].type_ == 'g' || m[1].type_ == 'g') o.metadata_global_manual = 1;
  if (m[0].type_ == 's' || m[1].type_ == 's') o.metadata_streams_manual = 1;
  if (m[0].type_ == 'c' || m[1].type_ == 'c') o.metadata_chapters_manual = 1;
  GrowArray(o.meta_data_maps, static_cast<int>(o.meta_data_maps.size()) + 1);
  o.meta_data_maps.back() = m;
  return 0;
}

int TCustomFFmpeg::opt_recording_timestamp(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  const std::int64_t us = ParseTimeValue(opt, arg, false);
  // The time value in microseconds is rounded to whole seconds. For example, 1500000 gives 2,
  // since nearbyint rounds halves to even under the default mode.
  const std::time_t seconds = static_cast<std::time_t>(std::nearbyint(static_cast<double>(us) / 1000000.0));
  std::tm local{};
  platform::LocalTime(seconds, local);
  // Formats the local time as "YYYY-MM-DD hh:mm:ss" plus the UTC offset text. The result is passed
  // on as a creation_time tag through the regular metadata option.
  const std::string text =
      Format("%04d-%02d-%02d %02d:%02d:%02d %s", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec, UtcOffsetText(seconds).c_str());
  LogOptionMessage(AV_LOG_WARNING,
                   Format("%s is deprecated, set the \"creation_time\" metadata tag instead.", opt.c_str()));
  return ParseOption(o, "metadata", "creation_time=" + text);
}

int TCustomFFmpeg::opt_data_frames(TOptionsContext& o, const std::string&, const std::string& arg) {
  // This handler and the two below rewrite into the per-stream frames option with the d, v or a
  // specifier.
  return ParseOption(o, "frames:d", arg);
}

int TCustomFFmpeg::opt_video_frames(TOptionsContext& o, const std::string&, const std::string& arg) {
  return ParseOption(o, "frames:v", arg);
}

int TCustomFFmpeg::opt_audio_frames(TOptionsContext& o, const std::string&, const std::string& arg) {
  return ParseOption(o, "frames:a", arg);
}

int TCustomFFmpeg::opt_attach(TOptionsContext& o, const std::string&, const std::string& arg) {
  GrowArray(o.attachments, static_cast<int>(o.attachments.size()) + 1);
  o.attachments.back() = arg;
  return 0;
}

int TCustomFFmpeg::opt_video_codec(TOptionsContext& o, const std::string&, const std::string& arg) {
  // The name is also kept in Fvideo_codec_name before the generic codec:v option takes it. The
  // audio and subtitle handlers below do the same with their own fields.
  Fvideo_codec_name = arg;
  return ParseOption(o, "codec:v", arg);
}

int TCustomFFmpeg::opt_audio_codec(TOptionsContext& o, const std::string&, const std::string& arg) {
  Faudio_codec_name = arg;
  return ParseOption(o, "codec:a", arg);
}

int TCustomFFmpeg::opt_subtitle_codec(TOptionsContext& o, const std::string&, const std::string& arg) {
  Fsubtitle_codec_name = arg;
  return ParseOption(o, "codec:s", arg);
}

int TCustomFFmpeg::opt_data_codec(TOptionsContext& o, const std::string&, const std::string& arg) {
  // Unlike the three handlers above, the data codec name is not kept in a separate field.
  return ParseOption(o, "codec:d", arg);
}

int TCustomFFmpeg::opt_video_filters(TOptionsContext& o, const std::string&, const std::string& arg) {
  return ParseOption(o, "filter:v", arg);
}

int TCustomFFmpeg::opt_audio_filters(TOptionsContext& o, const std::string&, const std::string& arg) {
  return ParseOption(o, "filter:a", arg);
}

int TCustomFFmpeg::opt_filter_complex(const std::string&, const std::string& arg) {
  // Each -filter_complex graph is appended to FComplexGraphs; no context is involved.
  FComplexGraphs.Add(arg);
  return 0;
}

// vtag -> tag:v, absf -> bsf:a
int TCustomFFmpeg::opt_old2new(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  // The first letter becomes the stream type, so "vtag" becomes "tag:v" and "absf" becomes
  // "bsf:a".
  return ParseOption(o, opt.substr(1) + ":" + opt[0], arg);
}

int TCustomFFmpeg::opt_streamid(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  // Expects "index:value"; for example, "2:256" sets entry 2 to 256.
  const std::size_t colon = arg.find(':');
  int index = 0;
  int value = 0;
  const std::string indexText = arg.substr(0, colon);
  const std::string valueText = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
  try {
    // A missing colon is thrown so that it gets the same syntax message as unparsable numbers.
    if (colon == std::string::npos) throw std::runtime_error("no colon");
    index = ParseInt(opt, indexText);
    value = ParseInt(opt, valueText);
  } catch (const std::runtime_error&) {
    return Fail(
        FLastOptionError, AV_LOG_ERROR,
        Format("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"", arg.c_str(), opt.c_str()));
  }
  // The index must lie between 0 and 1023, which bounds how far streamid_map can grow.
  if (index < 0 || index > 1023)
    return Fail(
        FLastOptionError, AV_LOG_ERROR,
        Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid", indexText.c_str(), 0, 1023));
  if (value < 0)
    return Fail(FLastOptionError, AV_LOG_ERROR,
                Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid", valueText.c_str(), 0,
                       2147483647));
  // The map grows to at least index + 1 entries, and a later option for the same index overwrites
  // the value.
  GrowArray(o.streamid_map, index + 1);
  o.streamid_map[static_cast<std::size_t>(index)] = value;
  return 0;
}

int TCustomFFmpeg::opt_bitrate(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  // A plain -b is treated as a video bitrate and parsed again as b:v. Any other name routed here,
  // such as b:a, goes to the library options unchanged.
  if (opt == "b") {
    LogOptionMessage(AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous");
    return ParseOption(o, "b:v", arg);
  }
  return SetDefaultOption(FOptions, opt, arg, FLastOptionError);
}

int TCustomFFmpeg::opt_audio_qscale(TOptionsContext& o, const std::string&, const std::string& arg) {
  return ParseOption(o, "q:a", arg);
}

int TCustomFFmpeg::opt_target(TOptionsContext& o, const std::string&, const std::string& arg) {
  enum TNorm { PAL, NTSC, FILM, UNKNOWN };
  // Indexed by TNorm, so the enum order PAL, NTSC, FILM must match the order of these rates.
  static const char* const kFrameRates[] = {"25", "30000/1001", "24000/1001"};
  TNorm norm = UNKNOWN;
  // The argument is an optional norm prefix plus a target type. For example, with "pal-dvd" the
  // prefix sets the norm and is cut off, leaving type as "dvd".
  std::string type = arg;
  if (type.starts_with("pal-")) {
    norm = PAL;
    type.erase(0, 4);
  } else if (type.starts_with("ntsc-")) {
    norm = NTSC;
    type.erase(0, 5);
  } else if (type.starts_with("film-")) {
    norm = FILM;
    type.erase(0, 5);
  } else {
    // The first video stream of the inputs with a telling frame rate decides.
    for (const TInputFile& f : Finput_files) {
      // The inner loop stops once a norm is found, and the break below then ends the outer loop.
      for (int i = 0; i < f.nb_streams && norm == UNKNOWN; ++i) {
        AVStream* st = f.ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const AVRational rate = av::av_guess_frame_rate(f.ctx.get(), st, nullptr);
        if (rate.num <= 0 || rate.den <= 0) continue;
        // The rate is scaled to thousandths and rounded. 30000/1001 gives 29970 and 24000/1001
        // gives 23976, both NTSC, while 25/1 gives 25000 for PAL.
        const long long fr = std::llrint(static_cast<double>(rate.num) * 1000.0 / rate.den);
        if (fr == 25000)
          norm = PAL;
        else if (fr == 29970 || fr == 23976)
          norm = NTSC;
      }
      if (norm != UNKNOWN) break;
    }
    if (norm == UNKNOWN)
      FatalError(
          "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\nPlease prefix target with \"pal-\", "
          "\"ntsc-\" or \"film-\",\r\nor set a framerate with \"-r xxx\".");
    // A guessed norm is only PAL or NTSC, so the third rate is used only with the "film-" prefix.
    LogOptionMessage(AV_LOG_INFO, Format("Assuming %s for target.", norm == PAL ? "PAL" : "NTSC"));
  }
  const bool pal = norm == PAL;
  const char* rate = kFrameRates[norm];
  // Library options set through this helper ignore SetDefaultOption's result, so one failing
  // option does not stop the target.
  const auto lib = [this](const char* name, const char* value) {
    SetDefaultOption(FOptions, name, value, FLastOptionError);
  };

  if (type == "vcd") {
    // Codecs go through the codec handlers so that the codec name fields are set as well.
    opt_video_codec(o, "vcodec", "mpeg1video");
    opt_audio_codec(o, "acodec", "mp2");
    ParseOption(o, "f", "vcd");
    ParseOption(o, "s", pal ? "352x288" : "352x240");
    ParseOption(o, "r", rate);
    lib("g", pal ? "15" : "18");
    lib("b:v", "1150000");
    lib("maxrate", "1150000");
    lib("minrate", "1150000");
    lib("bufsize", "327680");
    lib("b:a", "224000");
    ParseOption(o, "ar", "44100");
    ParseOption(o, "ac", "2");
    lib("packetsize", "2324");
    lib("muxrate", "1411200");
    // One second of 75 sectors plus three audio sectors, as the VCD standard wants.
    o.mux_preload = (36000 + 3 * 1200) / 90000.0f;
  } else if (type == "svcd") {
    opt_video_codec(o, "vcodec", "mpeg2video");
    opt_audio_codec(o, "acodec", "mp2");
    ParseOption(o, "f", "svcd");
    ParseOption(o, "s", pal ? "480x576" : "480x480");
    ParseOption(o, "r", rate);
    ParseOption(o, "pix_fmt", "yuv420p");
    lib("g", pal ? "15" : "18");
    lib("b:v", "2040000");
    lib("maxrate", "2516000");
    lib("minrate", "0");
    lib("bufsize", "1835008");
    // The scan offset is a private option of the MPEG-2 encoder now, no longer a codec flag.
    lib("scan_offset", "1");
    lib("b:a", "224000");
    ParseOption(o, "ar", "44100");
    lib("packetsize", "2324");
  } else if (type == "dvd") {
    opt_video_codec(o, "vcodec", "mpeg2video");
    opt_audio_codec(o, "acodec", "ac3");
    ParseOption(o, "f", "dvd");
    ParseOption(o, "s", pal ? "720x576" : "720x480");
    ParseOption(o, "r", rate);
    ParseOption(o, "pix_fmt", "yuv420p");
    lib("g", pal ? "15" : "18");
    lib("b:v", "6000000");
    lib("maxrate", "9000000");
    lib("minrate", "0");
    lib("bufsize", "1835008");
    lib("packetsize", "2048");
    lib("muxrate", "10080000");
    lib("b:a", "448000");
    ParseOption(o, "ar", "48000");
  } else if (type == "dv" || type == "dv50") {
    ParseOption(o, "f", "dv");
    ParseOption(o, "s", pal ? "720x576" : "720x480");
    // dv50 always uses yuv422p. Plain DV uses yuv420p for PAL and yuv411p for NTSC.
    ParseOption(o, "pix_fmt", type == "dv50" ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    ParseOption(o, "r", rate);
    ParseOption(o, "ar", "48000");
    ParseOption(o, "ac", "2");
  } else {
    // An unknown type fails only after the norm has been handled. For example, "pal-foo" reports
    // "Unknown target: foo".
    return Fail(FLastOptionError, AV_LOG_ERROR, Format("Unknown target: %s", type.c_str()));
  }
  return 0;
}

}  // namespace qv
