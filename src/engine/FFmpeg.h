// The transcoding engine. One TCustomFFmpeg holds one job: the option
// language fills its option context and global settings, the file steps fill
// its four tables, set-up builds the stages and one run (TranscodeRun.h)
// runs them.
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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/EngineEvents.h"
#include "engine/FFUtils.h"
#include "engine/FFmpegRecords.h"
#include "engine/JobWorker.h"
#include "engine/Options.h"
#include "engine/PictureHooks.h"
#include "engine/sched/Scheduler.h"
#include "engine/stages/Muxer.h"
#include "runtime/FFBaseComponent.h"
#include "runtime/FormatConverter.h"
#include "runtime/FrameHook.h"

namespace qv {

class FFmpegException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCustomFFmpeg;

// Fired by OpenInputFile after the input is open and before its streams are
// probed, on the opening thread; ic is borrowed for the call.
using TBeforeFindStreamInfoEvent = std::function<void(TCustomFFmpeg& Sender, AVFormatContext* ic)>;
// Asked by the input and output opening for I/O of the caller's own for
// AFileName (AWrite: an output) before the file system is tried; nullptr
// leaves the name to the libraries. Called on the opening thread; the result
// is owned by the file's record and outlives its format context. The I/O
// polls AInterrupted in blocking calls (the file's time-out and stop rule).
using TOpenIOEvent = std::function<std::unique_ptr<TCustomIO>(
    TCustomFFmpeg& Sender, const std::string& AFileName, bool AWrite, std::function<bool()> AInterrupted)>;
// Asked as the job starts, on the job's thread: opens the job's files there,
// so that a job holds none before it runs and a stop ends a stalled open.
// Empty when the job may run, else why it fails.
using TPrepareEvent = std::function<std::string(TCustomFFmpeg& Sender)>;

class TCustomFFmpeg : public TLogSender, protected TEngineSettings {
  friend class TIoWatch;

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
  // The message of this engine's last option failure (its handlers' and the
  // library option handler's too); ParseOptions raises it when it halts.
  const std::string& LastOptionError() const { return FLastOptionError; }

  // The row whose name equals opt up to its first colon; nullptr when none.
  static const TOptionDef* FindOption(const std::string& opt);
  // Index of the first token that is the option name (with or without the
  // "no" prefix of a boolean), or -1. Arguments of options are passed over.
  int LocateOption(const std::vector<std::string>& tokens, const std::string& name) const;
  // The option table: 148 rows, the same for every engine.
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
  // and empties the tables. Safe to call more than once. An override releases
  // what refers to the files first.
  virtual void Cleanup();

  // --- Running a job (the caller is usually the main thread) ---

  // Starts the job once. With AUseThread the worker is created held at its
  // start gate and true is returned: Resume() lets it run. Without a thread the
  // whole job runs here and false is returned. An engine that is converting or
  // has ended returns false and changes nothing. Without inputs or outputs (and
  // no OnPrepare to open them) the job fails at once: FatalMessage is set and
  // OnTerminate fires on this thread.
  // APriority is a nice increment for the worker (0: unchanged).
  bool StartConvert(bool AUseThread, int APriority = 0);
  // Requests the stop; the job still drains, writes its trailers and reports.
  // With AWaitForStop the call returns when the worker has ended; on the main
  // thread it serves MainThread::CheckSynchronize while it waits. Called from
  // the job's own handlers it never waits: the job ends after they return.
  void Stop(bool AWaitForStop);
  // Holds the worker between two packets; Resume releases it (also a worker
  // held at its start). No flag of the job changes.
  void Pause();
  void Resume();
  bool Paused() const;
  // Joins the worker of a job that has ended, from another thread, so that
  // its stack goes now rather than with the engine; false while it still runs.
  bool ReleaseWorker();
  // Stops a converting job, or announces the end of one that never ran (from
  // a thread of the engine's own; with AWaitForStop the call waits for it).
  void StopOrTerminate(bool AWaitForStop);
  // Any thread. The video path consults the set for every encoded picture.
  void SetPostHooks(TPostHooks Value) { FPictureHooks.SetPostHooks(Value); }
  TPostHooks PostHooks() const { return FPictureHooks.PostHooks(); }
  // How a previewer is made when phPreview asks for one; none: no preview.
  void SetPreviewerFactory(TPreviewerFactory Value) { FPictureHooks.PreviewerFactory = std::move(Value); }
  AVFormatContext* GetOutputContext(int index) const { return Foutput_files.at(static_cast<std::size_t>(index)).ctx; }

  bool Converting() const { return FConverting; }
  bool Finished() const { return FFinished; }
  bool FatalException() const { return FFatalException; }
  std::string FatalMessage() const;
  bool Terminated() const { return FTerminated; }
  // One line per input whose reading ended before its end (a read error, a
  // read time-out, a file cut short); empty when every input was read whole.
  // Read once the job has ended.
  const std::string& InputWarning() const { return FInputWarning; }

  // Set before StartConvert; called on the worker thread.
  void SetOnProgress(TProgressEvent Value) { FOnProgress = std::move(Value); }
  void SetOnTerminate(TNotifyEvent Value) { FOnTerminate = std::move(Value); }
  void SetOnPreviewBitmap(TPreviewBitmapEvent Value) { FPictureHooks.OnPreviewBitmap = std::move(Value); }
  void SetOnInputVideoHook(TVideoHookEvent Value) { FOnInputVideoHook = std::move(Value); }
  void SetOnOutputVideoHook(TVideoHookEvent Value) { FPictureHooks.OnOutputVideoHook = std::move(Value); }
  void SetOnInputFrameHook(TFrameHookEvent Value) { FOnInputFrameHook = std::move(Value); }
  void SetOnOutputFrameHook(TFrameHookEvent Value) { FPictureHooks.OnOutputFrameHook = std::move(Value); }
  void SetOnAudioHook(TAudioHookEvent Value) { FOnAudioHook = std::move(Value); }

  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) { FOnBeforeFindStreamInfo = std::move(Value); }
  // Set before StartConvert. A failure fails the job; an open given up for a
  // stop ends it stopped.
  void SetOnPrepare(TPrepareEvent Value) { FOnPrepare = std::move(Value); }
  // Not consulted for "unicode:" names, which the engine opens itself.
  void SetOnOpenIO(TOpenIOEvent Value) { FOnOpenIO = std::move(Value); }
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

  void SetVideoHookBitsPixel(int bitsPixel) { FPictureHooks.VideoHookBitsPixel = bitsPixel; }

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int Fnb_input_files() const noexcept { return static_cast<int>(Finput_files.size()); }
  int Fnb_input_streams() const noexcept { return static_cast<int>(Finput_streams.size()); }
  int Fnb_output_files() const noexcept { return static_cast<int>(Foutput_files.size()); }
  int Fnb_output_streams() const noexcept { return static_cast<int>(Foutput_streams.size()); }

  bool HaltOnInvalidOption = true;
  std::int64_t ReportInterval = 500000;   // microseconds
  std::int64_t PreviewInterval = 100000;  // microseconds

 protected:
  TLibraryPin FLibraryPin = FFLoader().Pin(kEncoderLibraries);  // first: freed after all the libraries' objects
  // Tables; an index (ist_index, source_index, ...) stays valid for the job.
  std::vector<TInputStream> Finput_streams;
  std::vector<TInputFile> Finput_files;
  std::vector<TOutputStream> Foutput_streams;
  std::vector<TOutputFile> Foutput_files;
  TFFOptions FOptions;
  TOptionsContext optctx;
  std::string FLastOptionError;  // see LastOptionError()

  // Control state of the transcode steps.
  int Fusing_vhook = 0;
  bool FJoinMode = false;
  int Fnb_output_streams_join = 0;
  std::atomic<bool> FConverting{false};
  // Read by the loop, the encoders and the interrupt callbacks; set by Stop.
  std::atomic<bool> FBroken{false};
  std::atomic<bool> FFinished{false};
  // The read interrupt has logged the stop (once per job).
  std::atomic<bool> FBrokenLogged{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFatalException{false};
  std::string FFatalMessage;  // guarded by FFatalLock once a worker exists
  mutable std::mutex FFatalLock;
  std::string FInputWarning;
  std::int64_t FInputDuration = -1;
  std::int64_t FOutputDuration = -1;
  // FatalError may run on several stage threads at once: FErrLock guards
  // its write. Read only while no stage runs (set-up, after the join).
  std::string FLastErrMsg;
  std::mutex FErrLock;
  int FReadTimeout = 30000;
  int FWriteTimeout = 30000;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
  TOpenIOEvent FOnOpenIO;
  TPrepareEvent FOnPrepare;
  TProgressEvent FOnProgress;
  TNotifyEvent FOnTerminate;
  TVideoHookEvent FOnInputVideoHook;
  TFrameHookEvent FOnInputFrameHook;
  TAudioHookEvent FOnAudioHook;


  // The worker and its gate (Pause, Resume, Stop's wait).
  TJobWorker FWorker;
  std::jthread FTermThread;    // announces the end of a job that never ran
  std::atomic<bool> FEndClaimed{false};  // FTermThread was started
  int FPriority = 0;

  // The picture hooks' events and state, and the preview.
  TPictureHooks FPictureHooks{*this};
  // The input video hook's converter and the -vhook plug-ins.
  TFrameHookList FFrameHooks;

  // I/O of our own for fileName: a "unicode:" file, else what FOnOpenIO gives.
  // Transfers are watched by watch. nullptr with err 0: leave the name to
  // the libraries; nullptr with err < 0: the file failed.
  std::unique_ptr<TCustomIO> OpenOwnIO(const std::string& fileName, const std::shared_ptr<TIoWatch>& watch, int& err);
  // The file a stream's packets go into: output 0 for every group of join mode.
  int muxer_index(const TOutputStream& ost) const { return FJoinMode ? 0 : ost.file_index; }
  // False, with "<name>: File name too long" in FLastErrMsg, for names the
  // libraries' 2047-byte limit would cut.
  bool FileNameFits(const std::string& fileName);

  // The stages' scheduler: the run (TranscodeRun.h) makes and drives its
  // nodes; it is the engine's as Stop, Pause and Resume act on it from any
  // thread, before, during and after a run.
  TScheduler FScheduler;
  friend class TTranscodeRun;

  // --- The job (worker thread) ---

  // The worker's body: set-up and the run (TTranscodeRun), then Cleanup (the
  // one place codecs, files and buffers are released) and the end
  // announcement, each guarded.
  void RunConversion() noexcept;
  // Marks the calling thread as one of this job's (its worker, a stage): a
  // handler there that stops the job cannot wait for the job's end.
  void ClaimThread() const noexcept;
  void NotifyTerminate();
  // Waits while the gate is closed. Called between packets.
  void PauseGate();
  // After a wait at either gate, on any thread of the job: the pause comes
  // off the watches' and rate emulation's clocks, once.
  void take_pause_off();
  // The time paused since rate emulation started (any thread adds to it).
  std::atomic<std::int64_t> FPausedTotal{0};
  // Set-up, in this order: every step below, each failure logged at error
  // level. 0, or a negative code; the failure's text is FLastErrMsg when the
  // parameters were at fault, and the job's message names the code when a
  // codec, filter or header failed (the text is logged under the mapping).
  int transcode_init();
  void start_rate_emulation();
  TSetupFailure check_output_streams();
  // Copy or encode, completing the output stream's parameters from the source.
  TSetupFailure complete_parameters(int index);
  TSetupFailure complete_copy(TOutputStream& ost, const TInputStream& ist, AVFormatContext* oc);
  TSetupFailure complete_audio_encoding(TOutputStream& ost, const TInputStream& ist);
  TSetupFailure complete_video_encoding(TOutputStream& ost, const TInputStream& ist, AVFormatContext* oc);
  TSetupFailure open_encoder(int index);
  TSetupFailure open_decoder(int ist_index);
  // A program is read only when one of its streams is used.
  void select_programs();
  TSetupFailure write_header(int index);
  void check_experimental(const AVCodecContext* ctx, const AVCodec* codec, bool encoder);
  void report_stream_mapping();
  void report_sdp();

  // The -filter_complex graphs (FilterGraphs.cpp), made at set-up, fed and
  // ended by the run.
  TComplexGraphs FComplexGraphs{*this};
  friend class TComplexGraphs;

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
  // "0", or disposition names joined by '+' and '-'; an unknown or empty
  // name is fatal.
  TDispositionChange ParseDisposition(const std::string& text);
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
  int opt_audio_filters(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_filter_complex(const std::string& opt, const std::string& arg);
  int opt_old2new(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_streamid(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_bitrate(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_audio_qscale(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int opt_preset(TOptionsContext& o, const std::string& opt, const std::string& arg);
};

}  // namespace qv
