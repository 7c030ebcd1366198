/*
 * Runs picture hook events through a format converter and paints a throttled preview.
 * run_video_hook turns a picture into an RGB bitmap and hands it to an event that may edit it or
 * ask to stop, then writes any edits back. apply_output_hooks uses it on a frame about to be
 * encoded and then raises the frame hook. run_post_hooks shows at most one encoded picture per
 * interval across all chains, either to the bitmap event or to a previewer that CurrentPreviewer
 * makes on first use. The post-hook set, its changed flag, the previewer and the last-shown time
 * are shared under FLock, and each function that lets a previewer go holds it in a local declared
 * before the lock, so it is destroyed after unlocking.
 */
#include "engine/PictureHooks.h"

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

bool TPictureHooks::run_video_hook(const TVideoHookEvent& event, TFormatConverter& converter, bool& converted,
                                   int frameNumber, std::int64_t pts, AVPixelFormat pixFmt, int width, int height,
                                   TPicture& picture) {
  bool off = false;
  bool update = true;
  bool stop = false;
  converted = converter.PictureToRGB(picture, pixFmt, true, height, width);
  if (!converted) {
    FFLogger().Log(&FSender, TLogLevel::llError, converter.LastErrMsg());
    off = true;
  } else {
    try {
      // The event may clear update to leave the picture untouched, or set stop to give up on the
      // hook.
      event(FSender, converter.Bitmap(), frameNumber, pts, update, stop);
    } catch (const std::exception& e) {
      FFLogger().Log(&FSender, TLogLevel::llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    } catch (...) {
      FFLogger().Log(&FSender, TLogLevel::llError, "Error occurs VideoHook event: ");
      update = false;
    }
    if (update) {
      converter.BitmapToRGB();
      // Otherwise the bitmap was written into the picture itself.
      if (converter.RGBPictureRef() == converter.RGBPicture() &&
          !converter.RGBToPicture(picture, pixFmt, height, width)) {
        FFLogger().Log(&FSender, TLogLevel::llError, converter.LastErrMsg());
        off = true;
      }
    } else if (PostHooks() != 0) {
      converted = false;  // the preview must convert again
    }
  }
  // A stop or a failed conversion tells the caller to switch the hook off; an event that throws
  // only skips the write-back.
  return stop || off;
}

void TPictureHooks::apply_output_hooks(AVFrame* picture, const AVCodecContext* enc, TFormatConverter& converter,
                                       int frameNumber, std::int64_t pts, bool& converted) {
  // Left false on every early return, so the post hooks convert the picture themselves.
  converted = false;
  // The picture may be shared with the graph or an earlier duplicate.
  if (av::av_frame_make_writable(picture) < 0) {
    FFLogger().Log(&FSender, TLogLevel::llError, "hook buf malloc error.");
    return;
  }
  TPicture pic = PictureOf(picture);
  if (OnOutputVideoHook && !FOutputVideoHookOff) {
    converter.SetBitsPixel(VideoHookBitsPixel);
    // The atomic flag makes every other chain skip this hook too, both here and in HasOutputHooks.
    if (run_video_hook(OnOutputVideoHook, converter, converted, frameNumber, pts, enc->pix_fmt, enc->width,
                       enc->height, pic))
      FOutputVideoHookOff = true;
  }
  if (OnOutputFrameHook) OnOutputFrameHook(FSender, pic, enc->pix_fmt, frameNumber, enc->width, enc->height, pts);
}

void TPictureHooks::DropPreviewer() {
  // Declared before the lock, so the previewer is destroyed only after FLock is released.
  std::shared_ptr<TPreviewer> dropped;
  std::lock_guard lock(FLock);
  dropped = std::move(FPreviewer);
  FPreviewLast = 0;
}

void TPictureHooks::ClearStoppedHook() {
  // Resets the flag for the next job and clears the event only when a chain had given up on it.
  if (FOutputVideoHookOff.exchange(false)) OnOutputVideoHook = nullptr;
}

void TPictureHooks::SetPostHooks(TPostHooks Value) {
  std::shared_ptr<TPreviewer> dropped;
  {
    std::lock_guard lock(FLock);
    if (Value == FPostHooks) return;
    if ((FPostHooks & phPreview) && !(Value & phPreview)) dropped = std::move(FPreviewer);
    FPostHooks = Value;
    // Makes run_post_hooks convert again instead of trusting a converter marked as just converted.
    FPostHooksChanged = true;
  }
}

TPostHooks TPictureHooks::PostHooks() const {
  std::lock_guard lock(FLock);
  return FPostHooks;
}

std::shared_ptr<TPreviewer> TPictureHooks::CurrentPreviewer() {
  {
    std::lock_guard lock(FLock);
    if (FPreviewer || !PreviewerFactory) return FPreviewer;
  }
  // Made outside the lock: a factory may wait for the main thread.
  std::shared_ptr<TPreviewer> made = PreviewerFactory();
  std::lock_guard lock(FLock);
  if (!(FPostHooks & phPreview)) return nullptr;  // switched off meanwhile; made is dropped
  // If another thread stored a previewer meanwhile, that one is kept and the one made here is
  // dropped.
  if (!FPreviewer) FPreviewer = std::move(made);
  return FPreviewer;
}

void TPictureHooks::run_post_hooks(const AVFrame* picture, const AVCodecContext* enc, TFormatConverter& converter,
                                   bool justConverted, std::int64_t pts, int frameNumber,
                                    std::int64_t interval) {
  TPostHooks start;
  bool changed;
  bool due;
  {
    // Several chains may show pictures: one of them a picture per interval.
    std::lock_guard lock(FLock);
    start = FPostHooks;
    changed = FPostHooksChanged;
    const std::int64_t now = av::av_gettime();
    // With interval 40000 and the last picture shown at 1,000,000 µs, a call at 1,030,000 is not
    // due (30,000 is not more than 40,000), but one at 1,050,000 is.
    due = now - FPreviewLast > interval;
    // Only a chain that will show the picture moves the time on, which holds the other chains
    // back.
    if (due && (start & (phBitmap | phPreview))) FPreviewLast = now;
  }
  TPostHooks hooks = start;
  const auto convert = [&]() {
    if (justConverted && !changed) return true;
    if (converter.PictureToRGB(PictureOf(picture), enc->pix_fmt, true, enc->height, enc->width)) return true;
    FFLogger().Log(&FSender, TLogLevel::llError, converter.LastErrMsg());
    return false;
  };
  // The bitmap event wins when both hooks are set; a bitmap hook without an event falls through to
  // the previewer.
  if ((hooks & phBitmap) && OnPreviewBitmap) {
    if (due) {
      if (convert())
        OnPreviewBitmap(FSender, TPreviewInfo{0, &converter.Bitmap(), frameNumber, pts});
      else
        hooks &= ~phBitmap;
    }
  } else if ((hooks & phPreview) && due) {
    bool keep = convert();
    if (keep) {
      std::shared_ptr<TPreviewer> previewer = CurrentPreviewer();
      keep = previewer && previewer->PaintFrame(converter.Bitmap(), frameNumber, pts);
    }
    if (!keep) hooks &= ~phPreview;
  }
  // Only what this picture turned off is taken away: the set may have been
  // changed from another thread meanwhile, and that change stands.
  const TPostHooks removed = start & ~hooks;
  std::shared_ptr<TPreviewer> dropped;
  std::lock_guard lock(FLock);
  // The changed flag is cleared only if no other thread altered the set since the snapshot.
  if (FPostHooks == start) FPostHooksChanged = false;
  if ((removed & phPreview) && (FPostHooks & phPreview)) dropped = std::move(FPreviewer);
  FPostHooks &= ~removed;
}

}  // namespace qv
