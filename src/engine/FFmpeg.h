// The transcoding engine. One TCustomFFmpeg holds one job: the option
// language fills its option context and global settings, the file steps fill
// its four tables, the transcode steps run them.
//
// Threads: building calls (ParseOptions, ParsePresets, opening files) run on
// one thread at a time; the media libraries must be loaded (FFLoader) for the
// engine's whole life.
//
// Errors: option failures with HaltOnInvalidOption set, and fatal conditions,
// go through FatalError: FLastErrMsg is set, the text is logged at the fatal
// level and FFmpegException is thrown. Value conversions throw
// std::runtime_error with their own message.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/FFUtils.h"
#include "engine/FFmpegRecords.h"
#include "engine/Options.h"
#include "runtime/FFBaseComponent.h"

namespace qv {

class FFmpegException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCustomFFmpeg : public TLogSender, protected TEngineSettings {
 public:
  TCustomFFmpeg();
  ~TCustomFFmpeg() override;
  TCustomFFmpeg(const TCustomFFmpeg&) = delete;
  TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

  // Applies one option string to the option context and the settings; an
  // empty string does nothing. With HaltOnInvalidOption a failure ends in
  // FatalError; otherwise bad options and stray tokens are logged and skipped.
  void ParseOptions(const std::string& options);
  // Applies key=value lines (codec keys to the codec handlers, everything else
  // to the library option handler).
  void ParsePresets(const std::string& presets);
  // Applies one option (name without its dash). 1: the argument was taken,
  // 0: the option takes none, negative: error code with LastOptionError set.
  // A missing argument is std::nullopt.
  int ParseOption(TOptionsContext& o, const std::string& opt, const std::optional<std::string>& arg);

  // The row whose name equals opt up to its first colon; nullptr when none.
  const TOptionDef* FindOption(const std::string& opt) const;
  // Index of the first token that is the option name (with or without the
  // "no" prefix of a boolean), or -1. Arguments of options are passed over.
  int LocateOption(const std::vector<std::string>& tokens, const std::string& name) const;
  // The option table: 140 rows, the same for every engine.
  static std::span<const TOptionDef> OptionTable();

  // Returns every setting to its default, empties the tables and resets the
  // option context.
  void ResetEngine();
  // Empties the option context; after an input (input true) the recording
  // time is kept for the next output. Renews the library option holders.
  void ResetOptionsContext(bool input);

  [[noreturn]] void FatalError(const std::string& text);
  [[noreturn]] void FatalErrorFmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  void SetVideoHookBitsPixel(int bitsPixel) { FVideoHookBitsPixel = bitsPixel; }

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int Fnb_input_files() const noexcept { return static_cast<int>(Finput_files.size()); }
  int Fnb_input_streams() const noexcept { return static_cast<int>(Finput_streams.size()); }
  int Fnb_output_files() const noexcept { return static_cast<int>(Foutput_files.size()); }
  int Fnb_output_streams() const noexcept { return static_cast<int>(Foutput_streams.size()); }

  bool HaltOnInvalidOption = true;
  std::int64_t ReportInterval = 500000;   // microseconds
  std::int64_t PreviewInterval = 100000;  // microseconds

 protected:
  // Tables; an index (ist_index, source_index, ...) stays valid for the job.
  std::vector<TInputStream> Finput_streams;
  std::vector<TInputFile> Finput_files;
  std::vector<TOutputStream> Foutput_streams;
  std::vector<TOutputFile> Foutput_files;
  TFFOptions FOptions;
  std::span<const TOptionDef> options;  // empty until the table is built
  TOptionsContext optctx;

  // Control state of the transcode steps.
  int Fusing_vhook = 0;
  bool FShowDupOrDrop = false;
  bool FJoinMode = false;
  int Fnb_output_streams_join = 0;
  bool FConverting = false;
  std::atomic<bool> FBroken{false};
  bool FFinished = false;
  bool FTerminated = false;
  bool FFatalException = false;
  std::string FFatalMessage;
  std::int64_t FInputDuration = -1;
  std::int64_t FOutputDuration = -1;
  std::string FLastErrMsg;
  std::int64_t FLastRead = kUnlimited;
  std::int64_t FLastWrite = kUnlimited;
  int FReadTimeout = 30000;
  int FWriteTimeout = 30000;
  int FVideoHookBitsPixel = 24;

  void BuildOptionTable();
  // Closes and frees everything the tables hold, outputs first.
  void FreeTables() noexcept;
  // Hands a -vhook module and its arguments to the plug-in loader; 0 on success.
  int AddVideoHook(const std::vector<std::string>& words);

  // A metadata map side: "" or "g" global, "s", "c", "p" with an optional
  // ":index". Another letter: "Invalid metadata type %c." in FLastErrMsg and
  // LastOptionError (logged at the fatal level), -22.
  int ParseMetaType(const std::string& text, char& type, int& index);
  // Preset lines of a text (fileName empty) or of a preset file.
  int ApplyPresetLines(TOptionsContext& o, const std::string& text, const std::string& fileName);

  // Option handlers, one per row kind of the table.
  int opt_show_ignored(const std::string& opt, const std::string& arg);
  int opt_accept(const std::string& opt, const std::string& arg);
  int opt_unsupported(const std::string& opt, const std::string& arg);
  int opt_removed_crop(const std::string& opt, const std::string& arg);
  int opt_removed_pad(const std::string& opt, const std::string& arg);
  int opt_loglevel(const std::string& opt, const std::string& arg);
  int opt_debug(const std::string& opt, const std::string& arg);
  int opt_pass(const std::string& opt, const std::string& arg);
  int opt_passlogfile(const std::string& opt, const std::string& arg);
  int opt_vstats(const std::string& opt, const std::string& arg);
  int opt_vstats_file(const std::string& opt, const std::string& arg);
  int opt_video_channel(const std::string& opt, const std::string& arg);
  int opt_video_standard(const std::string& opt, const std::string& arg);
  int opt_vhook(const std::string& opt, const std::string& arg);
  int opt_VideoHookBitsPixel(const std::string& opt, const std::string& arg);
  int opt_default(const std::string& opt, const std::string& arg);
  int opt_map(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_map_channel(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_map_meta_data(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_map_metadata(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_recording_timestamp(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_data_frames(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_video_frames(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_audio_frames(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_target(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_attach(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_video_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_audio_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_subtitle_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_data_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_video_filters(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_old2new(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_streamid(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_bitrate(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_audio_qscale(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_preset(TOptionsContext& o, const std::string& opt, const std::string& arg);
};

}  // namespace qv
