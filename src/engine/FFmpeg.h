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
#include <functional>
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

class TCustomFFmpeg;
// Fired by OpenInputFile after the input is open and before its streams are
// probed, on the opening thread; ic is borrowed for the call.
using TBeforeFindStreamInfoEvent = std::function<void(TCustomFFmpeg& Sender, AVFormatContext* ic)>;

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

  // Opens one input with the options collected in o (nullptr: the engine's
  // own context), registers its streams and resets the context (-t carries
  // over). Returns the new file's index, or a negative library code with
  // FLastErrMsg set and the context kept. Fatal conditions throw FFmpegException.
  int OpenInputFile(TOptionsContext* o, const std::string& fileName);
  // Creates the output with its streams, attachments, chapters and metadata
  // and opens the file for writing (an existing file is replaced). Returns the
  // new file's index, or -1 with FLastErrMsg set; a failure leaves no empty
  // file and no half-made record behind. Fatal conditions throw FFmpegException
  // after the same clean-up. join: write every input one after another into it.
  int OpenOutputFile(const std::string& fileName, bool join);
  // Completes join mode after OpenOutputFile with join set: one output record
  // and one group of streams per further input, all sharing output 0's muxer.
  // 0, or -1 with FLastErrMsg set.
  int PrepareJoin();
  // Closes every output (deleting a file that stayed 0 bytes) and every input
  // and empties the tables. Safe to call more than once.
  void Cleanup();

  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) { FOnBeforeFindStreamInfo = std::move(Value); }
  // Microseconds: the longest input duration (less its -ss) / the output's
  // limit; -1 until known.
  std::int64_t InputDuration() const { return FInputDuration; }
  std::int64_t OutputDuration() const { return FOutputDuration; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int ms) { FReadTimeout = ms; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int ms) { FWriteTimeout = ms; }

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
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;

  // The library's I/O interrupt callbacks; opaque is the engine. 1 abandons
  // the blocking call: after a stop request, or when the stamp (FLastRead /
  // FLastWrite) is older than the time-out. Called on the thread doing I/O.
  static int ReadInterrupt(void* opaque) noexcept;
  static int WriteInterrupt(void* opaque) noexcept;
  AVIOInterruptCB ReadCallback() { return {&TCustomFFmpeg::ReadInterrupt, this}; }
  AVIOInterruptCB WriteCallback() { return {&TCustomFFmpeg::WriteInterrupt, this}; }
  // False, with "<name>: File name too long" in FLastErrMsg, for names the
  // libraries' 2047-byte limit would cut.
  bool FileNameFits(const std::string& fileName);

  // Input files.
  const AVCodec* FindCodecByName(const std::string& name, AVMediaType type, bool encoder);
  const AVCodec* ChooseDecoder(TOptionsContext& o, AVFormatContext* s, AVStream* st);
  void AddInputStreams(TOptionsContext& o, AVFormatContext* ic);
  void DumpAttachment(AVStream* st, const std::string& fileName);
  // The first key left in dict: fatal "Option %s not found." when halting,
  // else only FLastErrMsg.
  void check_unused_options(AVDictionary* dict);

  // Output stream settings. The last entry of opts whose specifier matches st
  // of s, or nullptr; a malformed specifier is fatal.
  const TSpecifierOpt* StreamOptionValue(const std::vector<TSpecifierOpt>& opts, AVFormatContext* s, AVStream* st);
  // The constructors append a stream to oc and a record to Foutput_streams
  // and return that record (valid until the next one is appended). source is
  // the index in Finput_streams the stream is made from, -1 for none: it is
  // known before the settings are applied, so channel maps can name it.
  TOutputStream& NewOutputStream(TOptionsContext& o, AVFormatContext* oc, AVMediaType type, int source);
  TOutputStream& NewVideoStream(TOptionsContext& o, AVFormatContext* oc, int source);
  TOutputStream& NewAudioStream(TOptionsContext& o, AVFormatContext* oc, int source);
  TOutputStream& NewSubtitleStream(TOptionsContext& o, AVFormatContext* oc, int source);
  TOutputStream& NewDataStream(TOptionsContext& o, AVFormatContext* oc, int source);
  TOutputStream& NewAttachmentStream(TOptionsContext& o, AVFormatContext* oc, int source);
  // The constructor for an input stream's media type; nullptr for a type no
  // output stream can have.
  TOutputStream* NewStreamLike(TOptionsContext& o, AVFormatContext* oc, int source);
  void ChooseEncoder(TOptionsContext& o, AVFormatContext* oc, TOutputStream& ost);
  float ParseAspectRatio(const std::string& text);
  void ParseMatrix(const std::string& text, std::uint16_t* dest);
  void ParseForcedKeyFrames(const std::string& text, TOutputStream& ost);

  // Output files.
  // Input stream indexes chosen without maps: the largest video, the audio
  // with most channels, the first subtitle; only types the muxer has a default
  // codec for. onlyFile >= 0 restricts the choice to that input.
  std::vector<int> SelectStreams(const TOptionsContext& o, AVFormatContext* oc, int onlyFile);
  int CopyChapters(const TInputFile& ifile, const TOutputFile& ofile, bool copyMetadata);
  // The steps of OpenOutputFile after the muxer exists; -1 with FLastErrMsg.
  // oc moves into the new output record once the streams exist.
  int FillOutputFile(TOptionsContext& o, const std::string& fileName, AvOutputContext& oc, bool joinSelect);
  int AddAttachments(TOptionsContext& o, AVFormatContext* oc);
  int ApplyMetadata(TOptionsContext& o, AVFormatContext* oc, int firstStream);
  // The dictionary a metadata map side names on ctx (output or input); nullptr
  // with FLastErrMsg for an index out of range.
  AVDictionary** MetadataOf(AVFormatContext* ctx, const TMetadataMap& side);
  // Removes the output records from file index file and stream index stream on
  // and closes what they own (an empty file is deleted).
  void DropOutputs(int file, int stream) noexcept;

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
