// The dispatchers: each turns one engine event of a task into the component's
// event, with the task's current index.
#include "encoder/FFEncode.h"
#include "runtime/MainThread.h"

namespace qv {

void TCustomEncoder::RunInMainThread(const std::function<void()>& AMethod) { MainThread::Synchronize(AMethod); }

void TCustomEncoder::CallEvent(std::mutex& ASerial, const std::function<void()>& ACall) {
  // When set, the call goes to the main thread and this thread waits for it there; ASerial is not
  // taken in that case, so no lock is held across the hand-off.
  if (FTriggerEventInMainThread) {
    RunInMainThread(ACall);
    return;
  }
  // The hand-off runs one call at a time; on the workers ASerial does.
  std::lock_guard lock(ASerial);
  ACall();
}

void TCustomEncoder::DoProgress(TFFmpeg& ATask, const TProgressInfo& AProgressInfo) {
  // The handler is copied out of its slot once: a Set made on another thread in the meantime does
  // not affect this call, and the slot's lock is not held while the handler runs.
  const TProgressEvent handler = FOnProgress.Get();
  if (!handler) return;
  TProgressInfo info = AProgressInfo;
  // The engine's record is copied so that TaskIndex can be filled in; IndexOf yields -1 for a task
  // that is not in the list.
  info.TaskIndex = FFFmpegList.IndexOf(&ATask);
  // Capturing by reference is sound because CallEvent returns only after the call has run, on both
  // of its paths.
  CallEvent(FProgressLock, [&] { handler(Self(), info); });
}

void TCustomEncoder::DoPreviewBitmap(TFFmpeg& ATask, const TPreviewInfo& APreviewInfo) {
  const TPreviewBitmapEvent handler = FOnPreviewBitmap.Get();
  if (!handler) return;
  TPreviewInfo info = APreviewInfo;
  info.TaskIndex = FFFmpegList.IndexOf(&ATask);
  CallEvent(FPreviewLock, [&] { handler(Self(), info); });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TFFmpeg& ATask, AVFormatContext* AFormatContext) {
  const TBeforeFindStreamInfoEvent handler = FOnBeforeFindStreamInfo.Get();
  if (!handler) return;
  // Unlike the other events, this handler receives the task itself rather than the component, and
  // no task index.
  CallEvent(FFindStreamLock, [&] { handler(ATask, AFormatContext); });
}

namespace {

// The video hooks share one lock and one record.
template <class Handler>
void CallVideoHook(const Handler& handler, TFFEncoder& sender, THookInfo& info, int taskIndex, TBitmap& bitmap,
                   int frameNumber, std::int64_t pts, bool& update, bool& stopHook) {
  // The shared record is rebuilt from the caller's flags; after the handler, its Update and
  // StopHook go back through the references so the engine sees what the handler chose.
  info = THookInfo{taskIndex, &bitmap, frameNumber, pts, update, stopHook};
  handler(sender, info);
  update = info.Update;
  stopHook = info.StopHook;
}

}  // namespace

void TCustomEncoder::DoVideoInputHook(TFFmpeg& ATask, TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS,
                                      bool& AUpdate, bool& AStopHook) {
  const TVideoHookEvent handler = FOnInputVideoHook.Get();
  if (!handler) return;
  // Hooks run directly on the worker; the lock is held across the handler because the input and
  // output video hooks of every task share FVideoHookInfo.
  std::lock_guard lock(FVideoHookLock);
  CallVideoHook(handler, Self(), FVideoHookInfo, FFFmpegList.IndexOf(&ATask), ABitmap, AFrameNumber, APTS, AUpdate,
                AStopHook);
}

void TCustomEncoder::DoVideoOutputHook(TFFmpeg& ATask, TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS,
                                       bool& AUpdate, bool& AStopHook) {
  const TVideoHookEvent handler = FOnOutputVideoHook.Get();
  if (!handler) return;
  std::lock_guard lock(FVideoHookLock);
  CallVideoHook(handler, Self(), FVideoHookInfo, FFFmpegList.IndexOf(&ATask), ABitmap, AFrameNumber, APTS, AUpdate,
                AStopHook);
}

void TCustomEncoder::DoFrameInputHook(TFFmpeg& ATask, TPicture& APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                      int AWidth, int AHeight, std::int64_t APTS) {
  const TFrameHookEvent handler = FOnInputFrameHook.Get();
  if (!handler) return;
  std::lock_guard lock(FFrameHookLock);
  // FFrameHookInfo is shared by both frame hooks of all tasks, so it is filled and read only under
  // FFrameHookLock.
  FFrameHookInfo = TFrameHookInfo{FFFmpegList.IndexOf(&ATask), AFrameNumber, &APicture, APixFmt, AWidth, AHeight, APTS};
  handler(Self(), FFrameHookInfo);
}

void TCustomEncoder::DoFrameOutputHook(TFFmpeg& ATask, TPicture& APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                       int AWidth, int AHeight, std::int64_t APTS) {
  const TFrameHookEvent handler = FOnOutputFrameHook.Get();
  if (!handler) return;
  std::lock_guard lock(FFrameHookLock);
  FFrameHookInfo = TFrameHookInfo{FFFmpegList.IndexOf(&ATask), AFrameNumber, &APicture, APixFmt, AWidth, AHeight, APTS};
  handler(Self(), FFrameHookInfo);
}

void TCustomEncoder::DoAudioHook(TFFmpeg& ATask, std::int64_t APTS, std::uint8_t* ASample, int ASize,
                                 int ASampleRate, int AChannels, AVSampleFormat ASampleFormat) {
  const TAudioHookEvent handler = FOnAudioHook.Get();
  if (!handler) return;
  std::lock_guard lock(FAudioHookLock);
  // There is no shared record here: the lock only keeps audio handler calls to one at a time.
  handler(Self(), FFFmpegList.IndexOf(&ATask), APTS, ASample, ASize, ASampleRate, AChannels, ASampleFormat);
}

}  // namespace qv
