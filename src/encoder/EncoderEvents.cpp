// The dispatchers: each turns one engine event of a task into the component's
// event, with the task's current index.
#include "encoder/FFEncode.h"
#include "runtime/MainThread.h"

namespace qv {

void TCustomEncoder::RunInMainThread(const std::function<void()>& AMethod) { MainThread::Synchronize(AMethod); }

void TCustomEncoder::CallEvent(const std::function<void()>& ACall) const {
  if (FTriggerEventInMainThread)
    RunInMainThread(ACall);
  else
    ACall();
}

void TCustomEncoder::DoProgress(TFFmpeg& ATask, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, std::int64_t ACurrentSize, std::int64_t ACurrentDuration,
                                std::int64_t ATotalDuration) {
  const TProgressEvent handler = FOnProgress.Get();
  if (!handler) return;
  std::lock_guard lock(FProgressLock);
  FProgressInfo = TProgressInfo{FFFmpegList.IndexOf(&ATask), AFileIndex, AFrameNumber,   AFPS,         AQuality,
                                ABitRate,                      ACurrentSize, ACurrentDuration, ATotalDuration};
  CallEvent([&] { handler(Self(), FProgressInfo); });
}

void TCustomEncoder::DoPreviewBitmap(TFFmpeg& ATask, const TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS) {
  const TPreviewBitmapEvent handler = FOnPreviewBitmap.Get();
  if (!handler) return;
  std::lock_guard lock(FPreviewLock);
  FPreviewInfo = TPreviewInfo{FFFmpegList.IndexOf(&ATask), &ABitmap, AFrameNumber, APTS};
  CallEvent([&] { handler(Self(), FPreviewInfo); });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TFFmpeg& ATask, AVFormatContext* AFormatContext) {
  const TBeforeFindStreamInfoEvent handler = FOnBeforeFindStreamInfo.Get();
  if (!handler) return;
  std::lock_guard lock(FFindStreamLock);
  FSender = &ATask;
  FAVFormatContext = AFormatContext;
  CallEvent([&] { handler(*FSender, FAVFormatContext); });
}

namespace {

// The video hooks share one lock and one record.
template <class Handler>
void CallVideoHook(const Handler& handler, TFFEncoder& sender, THookInfo& info, int taskIndex, TBitmap& bitmap,
                   int frameNumber, std::int64_t pts, bool& update, bool& stopHook) {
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
  handler(Self(), FFFmpegList.IndexOf(&ATask), APTS, ASample, ASize, ASampleRate, AChannels, ASampleFormat);
}

}  // namespace qv
