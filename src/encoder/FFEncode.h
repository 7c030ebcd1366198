// The encoder component: an ordered list of conversion tasks, each one engine
// instance with its inputs and its output, run one or several at a time on
// worker threads (or on the caller's thread), with progress, termination,
// preview and hook events that carry the task's index.
//
// Threads: building calls, ClearTasks, Exchange, RemoveTask, Start, Pause,
// Resume and Stop are made on the application's main thread. Progress,
// preview, before-find-stream-info and termination events reach the handlers
// on the main thread when TriggerEventInMainThread is true (the host pumps
// MainThread::CheckSynchronize); hook events always run on the task's worker.
//
// Errors: building calls return a negative value and leave the reason in
// LastErrMsg(). Misuse while a run is in progress throws std::runtime_error
// "Cannot %s while working."; a bad task index throws std::out_of_range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "encoder/DecoderList.h"
#include "encoder/EncoderOptions.h"
#include "engine/EngineEvents.h"
#include "encoder/FFmpegTask.h"
#include "encoder/TerminateQueue.h"
#include "runtime/FFBaseComponent.h"

namespace qv {

class TFFEncoder;

// Priority of the tasks' worker threads, as nice increments (raising it above
// normal needs the privilege to do so; without it the worker runs at normal).
enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };
int NiceIncrement(TThreadPriority APriority);

// An event handler that one thread may replace while another calls it: the
// caller takes a copy under a short lock of its own.
template <class F>
class THandlerSlot {
 public:
  void Set(F Value) {
    std::lock_guard lock(FLock);
    FValue = std::move(Value);
  }
  F Get() const {
    std::lock_guard lock(FLock);
    return FValue;
  }

 private:
  mutable std::mutex FLock;  // guards FValue; never held while the handler runs
  F FValue;
};

class TCustomEncoder;

// What a lazily built task's build opens its files with: the encoder's
// AddInput and SetOutput for that one task, on the task's own thread.
class TTaskBuilder {
 public:
  // The file index within the task, or negative with the reason in LastErrMsg().
  int AddInput(const std::string& AFileName, TInputOptions* AOptions = nullptr);
  int SetOutput(const std::string& AFileName, TOutputOptions* AOptions = nullptr);
  const std::string& LastErrMsg() const { return FLastErrMsg; }

 private:
  friend class TCustomEncoder;
  TTaskBuilder(TCustomEncoder& AEncoder, TFFmpeg& ATask) : FEncoder(AEncoder), FTask(ATask) {}
  TCustomEncoder& FEncoder;
  TFFmpeg& FTask;
  std::string FLastErrMsg;
};
// Opens the task's files; empty when it may run, else why it fails.
using TTaskBuild = std::function<std::string(TTaskBuilder& ABuilder)>;

class TCustomEncoder : public TFFBaseComponent {
 public:
  using TProgressEvent = std::function<void(TFFEncoder& Sender, const TProgressInfo& AProgressInfo)>;
  using TTerminateEvent = TTerminateHandler;
  using TPreviewBitmapEvent = std::function<void(TFFEncoder& Sender, const TPreviewInfo& APreviewInfo)>;
  using TVideoHookEvent = std::function<void(TFFEncoder& Sender, THookInfo& AHookInfo)>;
  using TFrameHookEvent = std::function<void(TFFEncoder& Sender, TFrameHookInfo& AHookInfo)>;
  using TAudioHookEvent =
      std::function<void(TFFEncoder& Sender, int ATaskIndex, std::int64_t APTS, std::uint8_t* ASample, int ASize,
                         int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
  // Sender is the task that opens the input.
  using TBeforeFindStreamInfoEvent = std::function<void(TFFmpeg& Sender, AVFormatContext* AFormatContext)>;

  ~TCustomEncoder() override;
  TCustomEncoder(const TCustomEncoder&) = delete;
  TCustomEncoder& operator=(const TCustomEncoder&) = delete;

  // The encoder's libraries: all of them. Pinned for the component's life:
  // UnloadAVLib is refused (false) while an encoder or an engine is alive.
  bool LoadAVLib(const std::string& APath);
  static bool AVLibLoaded();
  static bool UnloadAVLib();

  // --- Building tasks (main thread, not while working) ---

  // A new task with its first input. AOptions may be null; an empty FileName in
  // it receives AFileName. The new task index, or negative.
  int AddTask(const std::string& AFileName, TInputOptions* AOptions = nullptr);
  int AddTask(const std::string& AFileName, const std::string& AOptions, const std::string& APresets = "");
  // Inputs read from AStream, named by StreamFileName(&AStream, APrivateData).
  // The stream must outlive the task.
  int AddTask(std::istream& AStream, const std::string& APrivateData, TInputOptions* AOptions = nullptr);
  int AddTask(std::istream& AStream, const std::string& APrivateData, const std::string& AOptions,
              const std::string& APresets = "");
  // A task that opens no file until it starts: ABuild opens them then, on the
  // task's thread (Start's without threads), and they close when it ends, so a
  // long list holds only its running tasks' files. A failed build fails the
  // task (its FatalMessage); a Stop gives up a stalled open and the task ends
  // stopped. The new task index.
  int AddTask(TTaskBuild ABuild);
  // A further input of task ATaskIndex; its file index within the task, or negative.
  int AddInput(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions = nullptr);
  int AddInput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
               const std::string& APresets = "");
  int AddInput(int ATaskIndex, std::istream& AStream, const std::string& APrivateData,
               TInputOptions* AOptions = nullptr);
  int AddInput(int ATaskIndex, std::istream& AStream, const std::string& APrivateData, const std::string& AOptions,
               const std::string& APresets = "");
  // The output of task ATaskIndex; its file index within the task (0 after a
  // join), or negative. The string forms take the hook and join switches from
  // the option text.
  int SetOutput(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions = nullptr);
  int SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                const std::string& APresets = "");
  int SetOutput(int ATaskIndex, std::ostream& AStream, const std::string& APrivateData,
                TOutputOptions* AOptions = nullptr);
  int SetOutput(int ATaskIndex, std::ostream& AStream, const std::string& APrivateData,
                const std::string& AOptions, const std::string& APresets = "");

  // Frees every task and returns to idle; refused while a run is in progress.
  // Waits for termination events still on their way (serving the main thread),
  // except when called from a termination handler.
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);
  // -1 when AFFmpeg is not a task of this component.
  int GetTaskIndex(const TFFmpeg* AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }

  // --- Running (main thread) ---

  // AThreadCount > 0: at most that many tasks at once on worker threads, the
  // call returns at once. 0 or less: every task runs to its end inside the
  // call, and every event has been delivered when it returns. With no task the
  // run ends at once with the final termination event.
  void Start(int AThreadCount);
  // Holds every running task between two packets (a task that starts while
  // paused starts held); Resume lets them all go.
  void Pause();
  void Resume();
  // No further task starts; every task that has not ended ends and reports.
  // With AWaitForStop the call returns when every job has ended (termination
  // events on their way to the main thread may still be pending). In a run
  // without threads Start announces the ends of the tasks it kept from
  // starting, on its own thread; a call from another thread waits for that
  // (serving the main-thread hand-off when made on the main thread), a call
  // from Start's thread or from a hand-off Start waits for returns at once.
  void Stop(bool AWaitForStop);

  // --- Properties ---
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  void* UserData() const { return FData; }
  void SetUserData(void* Value) { FData = Value; }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool Value) { FHaltOnInvalidOption = Value; }
  bool Preview() const { return FPreview; }
  void SetPreview(bool Value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool Value);
  // Milliseconds between progress events, never below 100.
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int Value) { FProgressInterval = Value <= 100 ? 100 : Value; }
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority Value) { FThreadPriority = Value; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  // How tasks made from now on create their preview window (Preview true).
  void SetPreviewerFactory(TPreviewerFactory Value) { FPreviewerFactory = std::move(Value); }

  bool Terminated() const { return FTerminated; }
  bool Working() const { return FWorking; }
  bool Paused() const { return FPaused; }
  int TasksCount() const { return FFFmpegList.Count(); }
  // The component's own probing component, for probing files before building.
  TFFDecoder& Decoder() const { return *FDecoder; }
  // The decoder lent the input's context; nullptr where none (or out of range).
  TFFDecoder* Decoders(int TaskIndex, int FileIndex) const;
  TFFmpeg& FFmpegs(int Index) const { return FFFmpegList.Get(Index); }
  // The engine's contexts; nullptr for a file index outside the task's files.
  AVFormatContext* InputFiles(int TaskIndex, int FileIndex) const;
  AVFormatContext* OutputFiles(int TaskIndex, int FileIndex) const;
  TInputOptions InputOptions(int TaskIndex, int FileIndex) const;
  TOutputOptions OutputOptions(int TaskIndex, int FileIndex) const;

  void SetOnAudioHook(TAudioHookEvent Value) { FOnAudioHook.Set(std::move(Value)); }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) { FOnBeforeFindStreamInfo.Set(std::move(Value)); }
  void SetOnVideoInputHook(TVideoHookEvent Value) { FOnInputVideoHook.Set(std::move(Value)); }
  void SetOnVideoOutputHook(TVideoHookEvent Value) { FOnOutputVideoHook.Set(std::move(Value)); }
  void SetOnPreviewBitmap(TPreviewBitmapEvent Value) { FOnPreviewBitmap.Set(std::move(Value)); }
  void SetOnProgress(TProgressEvent Value) { FOnProgress.Set(std::move(Value)); }
  void SetOnTerminate(TTerminateEvent Value) { FOnTerminate.Set(std::move(Value)); }
  void SetOnFrameInputHook(TFrameHookEvent Value) { FOnInputFrameHook.Set(std::move(Value)); }
  void SetOnFrameOutputHook(TFrameHookEvent Value) { FOnOutputFrameHook.Set(std::move(Value)); }

 protected:
  TCustomEncoder();

  // Dispatchers of the tasks' engine events. Each one does nothing without a
  // handler; otherwise it calls the handler with a record of its own that
  // carries the task's index (see TriggerEventInMainThread).
  virtual void DoVideoInputHook(TFFmpeg& ATask, TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS, bool& AUpdate,
                                bool& AStopHook);
  virtual void DoVideoOutputHook(TFFmpeg& ATask, TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS,
                                 bool& AUpdate, bool& AStopHook);
  virtual void DoFrameInputHook(TFFmpeg& ATask, TPicture& APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                int AWidth, int AHeight, std::int64_t APTS);
  virtual void DoFrameOutputHook(TFFmpeg& ATask, TPicture& APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                 int AWidth, int AHeight, std::int64_t APTS);
  // The engine's record, handed on with TaskIndex set.
  virtual void DoPreviewBitmap(TFFmpeg& ATask, const TPreviewInfo& APreviewInfo);
  virtual void DoProgress(TFFmpeg& ATask, const TProgressInfo& AProgressInfo);
  // ATask null: the end of the whole run.
  virtual void DoTerminate(TFFmpeg* ATask);
  void DoAudioHook(TFFmpeg& ATask, std::int64_t APTS, std::uint8_t* ASample, int ASize, int ASampleRate,
                   int AChannels, AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TFFmpeg& ATask, AVFormatContext* AFormatContext);

  // Runs AMethod on the main thread and waits for it (directly when already there).
  static void RunInMainThread(const std::function<void()>& AMethod);

 private:
  TFFEncoder& Self();
  // Throws "Cannot %s while working." while FWorking is set.
  void CheckWorking(const char* AOperation) const;
  friend class TTaskBuilder;
  // The record form of AddTask; AStream, when set, is what AFileName names.
  int AddTaskFrom(const std::string& AFileName, TInputOptions* AOptions, std::istream* AStream);
  // A task with the component's settings and hooks, not yet in the list.
  std::unique_ptr<TFFmpeg> NewTask();
  // Opening ATask's next input / its output; negative with the reason in AError.
  int OpenInput(TFFmpeg& ATask, const std::string& AFileName, TInputOptions* AOptions, std::string& AError);
  int OpenOutput(TFFmpeg& ATask, const std::string& AFileName, TOutputOptions* AOptions, std::string& AError);
  // Starts the next pending task; false when none is left to start.
  bool StartNextTask();
  void DoAllTerminated();
  // Joins the workers of the tasks that ended before AEnded (whose own worker
  // is still on its way out): a long run keeps no finished worker's stack.
  void ReleaseEndedWorkers(TFFmpeg& AEnded);
  // Hands AInfo to the handler: through FTerminations in thread mode (or
  // outside a run), else directly.
  void DeliverTerminate(TTerminateEvent AHandler, const TTerminateInfo& AInfo);
  void ConnectTask(TFFmpeg& ATask);
  void CopyTimeouts(TFFmpeg& ATask);
  // Hands ACall to the main thread, or runs it here holding ASerial.
  void CallEvent(std::mutex& ASerial, const std::function<void()>& ACall);
  // The options of input FileIndex: stored, parsed, presets applied.
  void ApplyInputOptions(TFFmpeg& ATask, const std::string& AFileName, TInputOptions* AOptions);

  // First: the libraries stay until the tasks and the decoder are gone.
  TLibraryPin FLibraryPin = FFLoader().Pin(kEncoderLibraries);
  std::string FLastErrMsg;
  void* FData = nullptr;
  bool FHaltOnInvalidOption = true;
  bool FPreview = false;
  bool FPreviewBitmap = false;
  std::atomic<int> FProgressInterval{500};
  std::atomic<TThreadPriority> FThreadPriority{TThreadPriority::tpNormal};
  std::atomic<bool> FTriggerEventInMainThread{true};
  TPreviewerFactory FPreviewerFactory;
  THookInfo FVideoHookInfo;
  TFrameHookInfo FFrameHookInfo;
  THandlerSlot<TAudioHookEvent> FOnAudioHook;
  THandlerSlot<TBeforeFindStreamInfoEvent> FOnBeforeFindStreamInfo;
  THandlerSlot<TVideoHookEvent> FOnInputVideoHook;
  THandlerSlot<TVideoHookEvent> FOnOutputVideoHook;
  THandlerSlot<TPreviewBitmapEvent> FOnPreviewBitmap;
  THandlerSlot<TProgressEvent> FOnProgress;
  THandlerSlot<TTerminateEvent> FOnTerminate;
  THandlerSlot<TFrameHookEvent> FOnInputFrameHook;
  THandlerSlot<TFrameHookEvent> FOnOutputFrameHook;
  // One lock per kind of event. The hook locks guard that kind's record and
  // keep its handler to one call at a time. The progress, preview and
  // find-stream locks only do the latter, for handlers called on the workers
  // (on the main thread the hand-off does); never held across the hand-off.
  std::mutex FAudioHookLock;
  std::mutex FPreviewLock;
  std::mutex FProgressLock;
  // Guards claiming a task (FPendingTasks, FCurrentTask), FStarting and the
  // letting go of a started task against FPaused, which Pause and Resume
  // change under it. Taken before a task's control lock (its Pause and
  // Resume); never held while a task starts, ends or reports.
  std::mutex FRunLock;
  std::mutex FVideoHookLock;
  std::mutex FFrameHookLock;
  std::mutex FFindStreamLock;
  // Guards FEnded: tasks ended in this run whose worker may not be joined yet.
  std::mutex FEndedLock;
  std::vector<TFFmpeg*> FEnded;
  TDecoderPtr FDecoder;
  TFFmpegList FFFmpegList;
  std::atomic<int> FCompleteTasks{0};
  std::atomic<int> FCurrentTask{-1};
  std::atomic<int> FPendingTasks{0};
  // Tasks claimed in thread mode whose StartConvert has not returned: Stop
  // waits for them, as StopOrTerminate would take them for never started.
  int FStarting = 0;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};
  std::atomic<std::thread::id> FStartThread;  // the thread inside Start
  // Set when the component goes away: deliveries not yet made are dropped.
  std::atomic<bool> FClosing{false};
  TTerminateQueue FTerminations{FClosing};
};

class TFFEncoder : public TCustomEncoder {
 public:
  TFFEncoder() = default;
};

}  // namespace qv
