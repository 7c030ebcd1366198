/*
 * Implements one encoder task on top of the engine, and the ordered list that owns the tasks. A
 * task keeps its option records in sparse vectors indexed by file and grown on demand. It also
 * keeps a decoder list that borrows the engine's input contexts, and maps from names to borrowed
 * streams that its I/O hook turns into custom I/O. Destroying a task, or removing it from the
 * list, first stops a running job and waits for it, and only then are handlers, records or entries
 * changed. The list passes pause, resume, stop and preview flags to every task in list order.
 */
#include "encoder/FFmpegTask.h"

#include <stdexcept>

#include "encoder/StreamIO.h"
#include "runtime/Format.h"

namespace qv {

namespace {

// Returns the record stored at FileIndex. Past the end, the vector grows with empty slots and only
// the requested slot gets a default-constructed record; for example, index 3 on a vector of size 1
// resizes it to 4 and fills slot 3 alone. A negative index throws the same message as the task
// list.
template <class R>
R& Slot(std::vector<std::unique_ptr<R>>& records, int FileIndex) {
  if (FileIndex < 0) throw std::out_of_range(Format("List index out of bounds (%d)", FileIndex));
  if (static_cast<std::size_t>(FileIndex) >= records.size()) records.resize(static_cast<std::size_t>(FileIndex) + 1);
  std::unique_ptr<R>& entry = records[static_cast<std::size_t>(FileIndex)];
  if (!entry) entry = std::make_unique<R>();
  return *entry;
}

}  // namespace

TFFmpeg::TFFmpeg() {
  // The hook ignores its sender and always opens from this task's own stream maps;
  // DisconnectEvents clears it before those maps are destroyed.
  SetOnOpenIO([this](TCustomFFmpeg&, const std::string& AFileName, bool AWrite, std::function<bool()> AInterrupted) {
    return OpenStreamIO(AFileName, AWrite, std::move(AInterrupted));
  });
}

TFFmpeg::~TFFmpeg() {
  // The worker and the announcing thread read the handlers: end them before
  // the handlers change.
  Stop(true);
  if (FTermThread.joinable()) FTermThread.join();
  DisconnectEvents();
}

void TFFmpeg::DisconnectEvents() {
  // Every handler the engine can call: each one takes its sender for a whole
  // task, which the engine's own destructor no longer is.
  SetOnBeforeFindStreamInfo(nullptr);
  SetOnOpenIO(nullptr);
  SetOnPrepare(nullptr);
  SetOnProgress(nullptr);
  SetOnTerminate(nullptr);
  SetOnPreviewBitmap(nullptr);
  SetOnInputVideoHook(nullptr);
  SetOnOutputVideoHook(nullptr);
  SetOnInputFrameHook(nullptr);
  SetOnOutputFrameHook(nullptr);
  SetOnAudioHook(nullptr);
}

// If FileIndex is outside the engine's current input table, the decoder is given nullptr.
void TFFmpeg::AttachDecoder(int FileIndex) { FDecoders.Attach(FileIndex, InputContext(FileIndex)); }

void TFFmpeg::Cleanup() {
  // The decoders let go of the borrowed contexts first, because the base clean-up closes the
  // inputs those contexts belong to.
  FDecoders.DetachAll();
  TCustomFFmpeg::Cleanup();
}

void TFFmpeg::ReleaseEnded() {
  FDecoders.Clear();
  FreeOptionHolders(FOptions);
}

void TFFmpeg::AnnounceEnd() {
  // A job that is converting, or that has already terminated, announces its end through the engine
  // instead.
  if (!Converting() && !Terminated()) NotifyTerminate();
}

// Returns a copy, but a missing record is still created and stored, so even a read can grow
// FInputOptions.
TInputOptions TFFmpeg::GetInputOptions(int FileIndex) { return Slot(FInputOptions, FileIndex); }

void TFFmpeg::SetInputOptions(int FileIndex, const TInputOptions& Value) { Slot(FInputOptions, FileIndex) = Value; }

// Unlike Slot, a negative index is ignored rather than thrown, and a slot that was never filled
// stays null; only an existing record is reset to its initial values.
void TFFmpeg::ClearInputOptions(int FileIndex) {
  if (FileIndex >= 0 && static_cast<std::size_t>(FileIndex) >= FInputOptions.size())
    FInputOptions.resize(static_cast<std::size_t>(FileIndex) + 1);
  if (FileIndex >= 0 && FInputOptions[static_cast<std::size_t>(FileIndex)])
    InitInputOptions(*FInputOptions[static_cast<std::size_t>(FileIndex)]);
}

TOutputOptions TFFmpeg::GetOutputOptions(int FileIndex) { return Slot(FOutputOptions, FileIndex); }

void TFFmpeg::SetOutputOptions(int FileIndex, const TOutputOptions& Value) {
  Slot(FOutputOptions, FileIndex) = Value;
}

// Follows the same rules as ClearInputOptions, applied to the output records.
void TFFmpeg::ClearOutputOptions(int FileIndex) {
  if (FileIndex >= 0 && static_cast<std::size_t>(FileIndex) >= FOutputOptions.size())
    FOutputOptions.resize(static_cast<std::size_t>(FileIndex) + 1);
  if (FileIndex >= 0 && FOutputOptions[static_cast<std::size_t>(FileIndex)])
    InitOutputOptions(*FOutputOptions[static_cast<std::size_t>(FileIndex)]);
}

AVFormatContext* TFFmpeg::InputContext(int FileIndex) const {
  // The bounds come from the engine's live input count; the returned pointer stays owned by the
  // input table.
  if (FileIndex < 0 || FileIndex >= Fnb_input_files()) return nullptr;
  return Finput_files[static_cast<std::size_t>(FileIndex)].ctx.get();
}

AVFormatContext* TFFmpeg::OutputContext(int FileIndex) const {
  if (FileIndex < 0 || FileIndex >= Fnb_output_files()) return nullptr;
  return GetOutputContext(FileIndex);
}

std::unique_ptr<TCustomIO> TFFmpeg::OpenStreamIO(const std::string& AName, bool AWrite,
                                                std::function<bool()> AInterrupted) {
  // The files' rule, which the engine's poll carries: a stop ends reading at
  // once, writing only between packets.
  if (AWrite) {
    const auto it = FOutputStreams.find(AName);
    // The name must match the bound one exactly, for example one built by StreamFileName; an
    // unknown name yields nullptr rather than throwing.
    if (it == FOutputStreams.end()) return nullptr;
    // The backend holds a reference to the bound stream, so that stream must outlive the returned
    // I/O.
    return TCustomIO::Create(std::make_unique<TOStreamBackend>(*it->second), true, std::move(AInterrupted));
  }
  const auto it = FInputStreams.find(AName);
  if (it == FInputStreams.end()) return nullptr;
  return TCustomIO::Create(std::make_unique<TIStreamBackend>(*it->second), false, std::move(AInterrupted));
}

void TFFmpegList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw std::out_of_range(Format("List index out of bounds (%d)", Index));
}

TFFmpeg& TFFmpegList::Get(int Index) const {
  CheckIndex(Index);
  return *FList[static_cast<std::size_t>(Index)];
}

// Returns the new task's index, which is Count() - 1 after the push; the list owns the task from
// now on.
int TFFmpegList::Add(std::unique_ptr<TFFmpeg> ATask) {
  FList.push_back(std::move(ATask));
  return Count() - 1;
}

// Compares addresses only; returns -1 when the task is not in the list.
int TFFmpegList::IndexOf(const TFFmpeg* ATask) const {
  for (std::size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == ATask) return static_cast<int>(i);
  return -1;
}

void TFFmpegList::Delete(int Index) {
  CheckIndex(Index);
  // The job is stopped and waited for before the task is freed and every later index shifts down
  // by one.
  FList[static_cast<std::size_t>(Index)]->Stop(true);
  FList[static_cast<std::size_t>(Index)].reset();
  FList.erase(FList.begin() + Index);
}

void TFFmpegList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  // Swaps ownership only: running tasks keep running, but their indices change.
  std::swap(FList[static_cast<std::size_t>(Index1)], FList[static_cast<std::size_t>(Index2)]);
}

void TFFmpegList::Clear() {
  // Every job ends before any entry changes: an ending job looks up its index.
  for (auto& task : FList) task->Stop(true);
  for (auto& task : FList) task.reset();
  FList.clear();
}

void TFFmpegList::PauseAll() {
  for (auto& task : FList) task->Pause();
}

void TFFmpegList::ResumeAll() {
  for (auto& task : FList) task->Resume();
}

void TFFmpegList::StopAll(bool AWaitForStop) {
  for (auto& task : FList) task->StopOrTerminate(AWaitForStop);
}

void TFFmpegList::SetPreview(bool Value) {
  // Toggles only the phPreview bit and keeps the other post-hook bits as they were.
  for (auto& task : FList) task->SetPostHooks(Value ? task->PostHooks() | phPreview : task->PostHooks() & ~phPreview);
}

void TFFmpegList::SetPreviewBitmap(bool Value) {
  for (auto& task : FList) task->SetPostHooks(Value ? task->PostHooks() | phBitmap : task->PostHooks() & ~phBitmap);
}

}  // namespace qv
