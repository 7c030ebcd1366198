// Building, reordering and clearing tasks; the component's life and settings.
#include <stdexcept>

#include "encoder/FFEncode.h"
#include "encoder/StreamIO.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"

namespace qv {

// Lower priorities give positive increments and higher ones negative, from 19 for idle to -20 for
// time-critical. A value outside the listed cases gives 0.
int NiceIncrement(TThreadPriority APriority) {
  switch (APriority) {
    case TThreadPriority::tpIdle:
      return 19;
    case TThreadPriority::tpLowest:
      return 10;
    case TThreadPriority::tpLower:
      return 5;
    case TThreadPriority::tpNormal:
      return 0;
    case TThreadPriority::tpHigher:
      return -5;
    case TThreadPriority::tpHighest:
      return -10;
    case TThreadPriority::tpTimeCritical:
      return -20;
  }
  return 0;
}

TCustomEncoder::TCustomEncoder() : FDecoder(std::make_unique<TFFDecoder>()) {}

TCustomEncoder::~TCustomEncoder() {
  // Every event handler is cleared first, so no callback reaches the owner while the component is
  // taken apart.
  SetOnAudioHook(nullptr);
  SetOnPreviewBitmap(nullptr);
  SetOnProgress(nullptr);
  SetOnTerminate(nullptr);
  SetOnVideoInputHook(nullptr);
  SetOnVideoOutputHook(nullptr);
  SetOnFrameInputHook(nullptr);
  SetOnFrameOutputHook(nullptr);
  FPendingTasks = 0;
  FClosing = true;
  // Tasks first: a worker may be waiting for the main thread, which the
  // tasks' stop serves; then the deliveries on their way, dropped by now.
  FFFmpegList.Clear();
  FTerminations.Drain();
  // Taking and releasing each lock in turn waits until any callback or step still holding one has
  // left, before the members are destroyed.
  for (std::mutex* m : {&FAudioHookLock, &FPreviewLock, &FProgressLock, &FRunLock, &FVideoHookLock, &FFrameHookLock,
                        &FFindStreamLock})
    std::lock_guard pass(*m);
}

bool TCustomEncoder::LoadAVLib(const std::string& APath) {
  return LoadLibrarySet(APath, kEncoderLibraries, FLastErrMsg);
}

bool TCustomEncoder::AVLibLoaded() { return LibrarySetLoaded(kEncoderLibraries); }

bool TCustomEncoder::UnloadAVLib() { return UnloadLibrarySet(kEncoderLibraries); }

// The cast is unchecked: it holds only for an object made as a TFFEncoder.
TFFEncoder& TCustomEncoder::Self() { return static_cast<TFFEncoder&>(*this); }

void TCustomEncoder::CheckWorking(const char* AOperation) const {
  // Gives texts such as "Cannot AddTask while working."; every method that changes the task list
  // calls it first.
  if (FWorking) throw std::runtime_error(Format("Cannot %s while working.", AOperation));
}

void TCustomEncoder::CopyTimeouts(TFFmpeg& ATask) {
  ATask.SetReadTimeout(ReadTimeout());
  ATask.SetWriteTimeout(WriteTimeout());
}

void TCustomEncoder::ApplyInputOptions(TFFmpeg& ATask, const std::string& AFileName, TInputOptions* AOptions) {
  // The input count before opening is the index the new input will get, so the first input's
  // record goes to index 0.
  const int fileIndex = ATask.Fnb_input_files();
  if (AOptions == nullptr) {
    ATask.ClearInputOptions(fileIndex);
    return;
  }
  // Fills in the caller's record itself when it has no file name. Options are parsed before
  // presets.
  if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
  ATask.SetInputOptions(fileIndex, *AOptions);
  ATask.ParseOptions(AOptions->Options);
  ATask.ParsePresets(AOptions->Presets);
}

// Routes each task's progress and end to the encoder's handlers, with the task passed along as a
// TFFmpeg.
void TCustomEncoder::ConnectTask(TFFmpeg& ATask) {
  ATask.SetOnProgress(
      [this](TCustomFFmpeg& s, const TProgressInfo& info) { DoProgress(static_cast<TFFmpeg&>(s), info); });
  ATask.SetOnTerminate([this](TCustomFFmpeg& s) { DoTerminate(&static_cast<TFFmpeg&>(s)); });
}

int TCustomEncoder::AddTask(const std::string& AFileName, TInputOptions* AOptions) {
  return AddTaskFrom(AFileName, AOptions, nullptr);
}

// A new task takes the encoder's current preview switches, previewer factory, option strictness
// and timeouts.
std::unique_ptr<TFFmpeg> TCustomEncoder::NewTask() {
  auto task = std::make_unique<TFFmpeg>();
  task->SetOnBeforeFindStreamInfo(
      [this](TCustomFFmpeg& s, AVFormatContext* ic) { DoBeforeFindStreamInfo(static_cast<TFFmpeg&>(s), ic); });
  task->SetOnPreviewBitmap(
      [this](TCustomFFmpeg& s, const TPreviewInfo& info) { DoPreviewBitmap(static_cast<TFFmpeg&>(s), info); });
  TPostHooks hooks = task->PostHooks();
  // Each hook bit is set or cleared to match the encoder's switch, whatever the task started with.
  hooks = FPreview ? hooks | phPreview : hooks & ~phPreview;
  hooks = FPreviewBitmap ? hooks | phBitmap : hooks & ~phBitmap;
  task->SetPostHooks(hooks);
  if (FPreviewerFactory) task->SetPreviewerFactory(FPreviewerFactory);
  task->HaltOnInvalidOption = FHaltOnInvalidOption;
  CopyTimeouts(*task);
  return task;
}

int TCustomEncoder::AddTaskFrom(const std::string& AFileName, TInputOptions* AOptions, std::istream* AStream) {
  CheckWorking("AddTask");
  std::unique_ptr<TFFmpeg> task = NewTask();
  // The stream is bound before the open so the task reads from it. On a failed open the task is
  // dropped with its unique_ptr and nothing is added.
  if (AStream != nullptr) task->BindInputStream(AFileName, *AStream);
  const int ret = OpenInput(*task, AFileName, AOptions, FLastErrMsg);
  if (ret < 0) return ret;
  ConnectTask(*task);
  return FFFmpegList.Add(std::move(task));
}

int TCustomEncoder::AddTask(TTaskBuild ABuild) {
  CheckWorking("AddTask");
  std::unique_ptr<TFFmpeg> task = NewTask();
  // Nothing is opened now, so this overload reports no open error. At start the prepare step
  // resets the option context and runs the build with a TTaskBuilder; a non-empty text it returns
  // fails the task.
  task->OpensOnStart = true;
  // Nothing held until it starts: the option holders are made again then.
  task->ReleaseEnded();
  task->SetOnPrepare([this, build = std::move(ABuild)](TCustomFFmpeg& s) {
    s.ResetOptionsContext(false);
    TTaskBuilder builder(*this, static_cast<TFFmpeg&>(s));
    return build(builder);
  });
  ConnectTask(*task);
  return FFFmpegList.Add(std::move(task));
}

int TCustomEncoder::OpenInput(TFFmpeg& ATask, const std::string& AFileName, TInputOptions* AOptions,
                              std::string& AError) {
  // Exceptions from option parsing are turned into -1 with their text in AError, so callers only
  // ever see return codes.
  ATask.HaltOnInvalidOption = FHaltOnInvalidOption;
  try {
    ApplyInputOptions(ATask, AFileName, AOptions);
    CopyTimeouts(ATask);
    const int ret = ATask.OpenInputFile(nullptr, AFileName);
    if (ret < 0) {
      // The input count did not grow: the record stored for it is reset.
      ATask.ClearInputOptions(ATask.Fnb_input_files());
      AError = ATask.LastErrMsg();
    } else {
      // The input count has grown by one, so the decoder goes to the new input's index.
      ATask.AttachDecoder(ATask.Fnb_input_files() - 1);
    }
    return ret;
  } catch (const std::runtime_error& e) {
    AError = e.what();
    return -1;
  }
}

int TTaskBuilder::AddInput(const std::string& AFileName, TInputOptions* AOptions) {
  // The builder keeps its own error text, apart from the encoder's FLastErrMsg.
  return FEncoder.OpenInput(FTask, AFileName, AOptions, FLastErrMsg);
}

int TTaskBuilder::SetOutput(const std::string& AFileName, TOutputOptions* AOptions) {
  return FEncoder.OpenOutput(FTask, AFileName, AOptions, FLastErrMsg);
}

// Wraps the texts in a record and goes through the record overload, which opens a new task.
int TCustomEncoder::AddTask(const std::string& AFileName, const std::string& AOptions, const std::string& APresets) {
  TInputOptions record;
  record.FileName = AFileName;
  record.Options = AOptions;
  record.Presets = APresets;
  return AddTask(AFileName, &record);
}

int TCustomEncoder::AddTask(std::istream& AStream, const std::string& APrivateData, TInputOptions* AOptions) {
  return AddTaskFrom(StreamFileName(&AStream, APrivateData), AOptions, &AStream);
}

int TCustomEncoder::AddTask(std::istream& AStream, const std::string& APrivateData, const std::string& AOptions,
                            const std::string& APresets) {
  TInputOptions record;
  record.FileName = StreamFileName(&AStream, APrivateData);
  record.Options = AOptions;
  record.Presets = APresets;
  return AddTask(AStream, APrivateData, &record);
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions) {
  CheckWorking("AddInput");
  return OpenInput(FFFmpegList.Get(ATaskIndex), AFileName, AOptions, FLastErrMsg);
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                             const std::string& APresets) {
  TInputOptions record;
  record.FileName = AFileName;
  record.Options = AOptions;
  record.Presets = APresets;
  return AddInput(ATaskIndex, AFileName, &record);
}

// Binds the stream to the task, then opens it by its stream name through the file-name overload.
int TCustomEncoder::AddInput(int ATaskIndex, std::istream& AStream, const std::string& APrivateData,
                             TInputOptions* AOptions) {
  CheckWorking("AddInput");
  const std::string name = StreamFileName(&AStream, APrivateData);
  FFFmpegList.Get(ATaskIndex).BindInputStream(name, AStream);
  return AddInput(ATaskIndex, name, AOptions);
}

int TCustomEncoder::AddInput(int ATaskIndex, std::istream& AStream, const std::string& APrivateData,
                             const std::string& AOptions, const std::string& APresets) {
  TInputOptions record;
  record.FileName = StreamFileName(&AStream, APrivateData);
  record.Options = AOptions;
  record.Presets = APresets;
  return AddInput(ATaskIndex, AStream, APrivateData, &record);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions) {
  CheckWorking("SetOutput");
  return OpenOutput(FFFmpegList.Get(ATaskIndex), AFileName, AOptions, FLastErrMsg);
}

int TCustomEncoder::OpenOutput(TFFmpeg& task, const std::string& AFileName, TOutputOptions* AOptions,
                               std::string& AError) {
  // Same pattern as OpenInput: the record is stored under the index the new output will get, and
  // exceptions become -1.
  task.HaltOnInvalidOption = FHaltOnInvalidOption;
  try {
    bool join = false;
    if (AOptions != nullptr) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      task.SetOutputOptions(task.Fnb_output_files(), *AOptions);
      // A switch that is off connects nothing and disconnects nothing.
      if (AOptions->AudioHook)
        task.SetOnAudioHook([this](TCustomFFmpeg& s, std::int64_t pts, std::uint8_t* sample, int size, int rate,
                                   int channels, AVSampleFormat format) {
          DoAudioHook(static_cast<TFFmpeg&>(s), pts, sample, size, rate, channels, format);
        });
      if (AOptions->VideoInputHook)
        task.SetOnInputVideoHook([this](TCustomFFmpeg& s, TBitmap& bitmap, int frame, std::int64_t pts, bool& update,
                                        bool& stop) {
          DoVideoInputHook(static_cast<TFFmpeg&>(s), bitmap, frame, pts, update, stop);
        });
      if (AOptions->VideoOutputHook)
        task.SetOnOutputVideoHook([this](TCustomFFmpeg& s, TBitmap& bitmap, int frame, std::int64_t pts,
                                         bool& update, bool& stop) {
          DoVideoOutputHook(static_cast<TFFmpeg&>(s), bitmap, frame, pts, update, stop);
        });
      // The pixel size is passed on even when no video hook is switched on.
      task.SetVideoHookBitsPixel(AOptions->VideoHookBitsPixel);
      if (AOptions->FrameInputHook)
        task.SetOnInputFrameHook([this](TCustomFFmpeg& s, TPicture& picture, AVPixelFormat format, int frame,
                                        int width, int height, std::int64_t pts) {
          DoFrameInputHook(static_cast<TFFmpeg&>(s), picture, format, frame, width, height, pts);
        });
      if (AOptions->FrameOutputHook)
        task.SetOnOutputFrameHook([this](TCustomFFmpeg& s, TPicture& picture, AVPixelFormat format, int frame,
                                         int width, int height, std::int64_t pts) {
          DoFrameOutputHook(static_cast<TFFmpeg&>(s), picture, format, frame, width, height, pts);
        });
      task.ParseOptions(AOptions->Options);
      task.ParsePresets(AOptions->Presets);
      join = AOptions->Join;
    } else {
      task.ClearOutputOptions(task.Fnb_output_files());
    }
    CopyTimeouts(task);
    const int ret = task.OpenOutputFile(AFileName, join);
    if (ret < 0) {
      AError = task.LastErrMsg();
      // The output count did not grow, so the record stored under that index is reset.
      task.ClearOutputOptions(task.Fnb_output_files());
      return ret;
    }
    if (join) {
      // A joined output needs this extra step, whose result replaces the open's; a negative one
      // carries the task's error text.
      const int joined = task.PrepareJoin();
      if (joined < 0) AError = task.LastErrMsg();
      return joined;
    }
    return ret;
  } catch (const std::runtime_error& e) {
    AError = e.what();
    return -1;
  }
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                              const std::string& APresets) {
  TOutputOptions record;
  record.FileName = AFileName;
  record.Options = AOptions;
  record.Presets = APresets;
  // The option text also sets the record's switches before the output is opened.
  SwitchesFromOptionText(AOptions, record);
  return SetOutput(ATaskIndex, AFileName, &record);
}

int TCustomEncoder::SetOutput(int ATaskIndex, std::ostream& AStream, const std::string& APrivateData,
                              TOutputOptions* AOptions) {
  CheckWorking("SetOutput");
  const std::string name = StreamFileName(&AStream, APrivateData);
  FFFmpegList.Get(ATaskIndex).BindOutputStream(name, AStream);
  return SetOutput(ATaskIndex, name, AOptions);
}

int TCustomEncoder::SetOutput(int ATaskIndex, std::ostream& AStream, const std::string& APrivateData,
                              const std::string& AOptions, const std::string& APresets) {
  CheckWorking("SetOutput");
  const std::string name = StreamFileName(&AStream, APrivateData);
  FFFmpegList.Get(ATaskIndex).BindOutputStream(name, AStream);
  return SetOutput(ATaskIndex, name, AOptions, APresets);
}

void TCustomEncoder::ClearTasks() {
  // Allowed while working only once the run has terminated. Afterwards counters, flags and the
  // current index of -1 are as for a fresh component.
  if (FWorking && !FTerminated) throw std::runtime_error("Cannot ClearTasks while working.");
  {
    std::lock_guard lock(FEndedLock);
    FEnded.clear();
  }
  FFFmpegList.Clear();
  FTerminations.Drain();
  FLastErrMsg.clear();
  FCompleteTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckWorking("RemoveTask");
  {
    std::lock_guard lock(FEndedLock);
    // The task's pointer leaves FEnded before the task is deleted, so no pointer to a freed task
    // is left there.
    std::erase(FEnded, &FFFmpegList.Get(ATaskIndex));
  }
  FFFmpegList.Delete(ATaskIndex);
}

void TCustomEncoder::SetPreview(bool Value) {
  // Applied to the tasks already made, and remembered so NewTask gives the same switch to later
  // ones.
  FFFmpegList.SetPreview(Value);
  FPreview = Value;
}

// Same as SetPreview, for the bitmap switch.
void TCustomEncoder::SetPreviewBitmap(bool Value) {
  FFFmpegList.SetPreviewBitmap(Value);
  FPreviewBitmap = Value;
}

TFFDecoder* TCustomEncoder::Decoders(int TaskIndex, int FileIndex) const {
  return FFFmpegList.Get(TaskIndex).DecoderEntry(FileIndex);
}

AVFormatContext* TCustomEncoder::InputFiles(int TaskIndex, int FileIndex) const {
  return FFFmpegList.Get(TaskIndex).InputContext(FileIndex);
}

AVFormatContext* TCustomEncoder::OutputFiles(int TaskIndex, int FileIndex) const {
  return FFFmpegList.Get(TaskIndex).OutputContext(FileIndex);
}

TInputOptions TCustomEncoder::InputOptions(int TaskIndex, int FileIndex) const {
  return FFFmpegList.Get(TaskIndex).GetInputOptions(FileIndex);
}

TOutputOptions TCustomEncoder::OutputOptions(int TaskIndex, int FileIndex) const {
  return FFFmpegList.Get(TaskIndex).GetOutputOptions(FileIndex);
}

}  // namespace qv
