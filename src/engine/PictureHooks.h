// The hook events on pictures and the preview: a video hook's run through a
// converter (the input hook's and the output hook's), the output hooks on a
// picture a chain is about to encode, and the post hooks (the preview bitmap
// event, the previewer) on an encoded one.
//
// Threads: the events and settings are set before a job starts; during it
// every chain's thread calls in at once. The post-hook set and the previewer
// are under a lock of this object's own, never held while a previewer is
// made or paints.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/EngineEvents.h"
#include "runtime/FormatConverter.h"

namespace qv {

class TCustomFFmpeg;

class TPictureHooks {
 public:
  explicit TPictureHooks(TCustomFFmpeg& sender) : FSender(sender) {}

  TPreviewBitmapEvent OnPreviewBitmap;
  TVideoHookEvent OnOutputVideoHook;
  TFrameHookEvent OnOutputFrameHook;
  TPreviewerFactory PreviewerFactory;
  int VideoHookBitsPixel = 24;

  // Any thread.
  void SetPostHooks(TPostHooks value);
  TPostHooks PostHooks() const;
  // A chain has something to do for the output hooks.
  bool HasOutputHooks() const { return (OnOutputVideoHook && !FOutputVideoHookOff) || OnOutputFrameHook; }

  // One hook event on a picture through a converter; true when the event
  // asks to stop or fails (it is then called no more). converted: the
  // converter holds this picture.
  bool run_video_hook(const TVideoHookEvent& event, TFormatConverter& converter, bool& converted, int frameNumber,
                      std::int64_t pts, AVPixelFormat pixFmt, int width, int height, TPicture& picture);
  // The output hook events on a picture a chain is about to encode. An
  // output video hook that asks to stop or fails is left by every chain, and
  // cleared by ClearStoppedHook once the chains are joined.
  void apply_output_hooks(AVFrame* picture, const AVCodecContext* enc, TFormatConverter& converter, int frameNumber,
                          std::int64_t pts, bool& converted);
  // The post hooks for one encoded picture, at most one picture per
  // interval (microseconds) for all the chains (justConverted: the converter
  // already holds it).
  void run_post_hooks(const AVFrame* picture, const AVCodecContext* enc, TFormatConverter& converter,
                      bool justConverted, std::int64_t pts, int frameNumber, std::int64_t interval);

  // A job starts: every hook is on again.
  void StartJob() { FOutputVideoHookOff = false; }
  // The chains are joined: the output video hook a chain gave up on goes.
  void ClearStoppedHook();
  // Lets go of the preview window, and forgets when the last picture was shown.
  void DropPreviewer();

 private:
  // The preview window to paint into, made on first use; null when there is none.
  std::shared_ptr<TPreviewer> CurrentPreviewer();

  TCustomFFmpeg& FSender;
  mutable std::mutex FLock;  // guards FPostHooks, FPostHooksChanged, FPreviewer, FPreviewLast
  TPostHooks FPostHooks = 0;
  bool FPostHooksChanged = false;
  // Shared: the chains paint through their own reference, so switching the
  // preview off from another thread never frees a window in mid-paint.
  std::shared_ptr<TPreviewer> FPreviewer;
  std::int64_t FPreviewLast = 0;  // library clock of the last picture shown
  std::atomic<bool> FOutputVideoHookOff{false};
};

}  // namespace qv
