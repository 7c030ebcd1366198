// The video side the engine keeps: the hooks' run through a converter, for
// the input and output hooks (the chain's filter graph is the chain's own).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

bool TCustomFFmpeg::run_video_hook(const TVideoHookEvent& event, TFormatConverter& converter, bool& converted,
                                   int frameNumber, std::int64_t pts, AVPixelFormat pixFmt, int width, int height,
                                   TPicture& picture) {
  bool off = false;
  bool update = true;
  bool stop = false;
  converted = converter.PictureToRGB(picture, pixFmt, true, height, width);
  if (!converted) {
    FFLogger().Log(this, TLogLevel::llError, converter.LastErrMsg());
    off = true;
  } else {
    try {
      event(*this, converter.Bitmap(), frameNumber, pts, update, stop);
    } catch (const std::exception& e) {
      FFLogger().Log(this, TLogLevel::llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    } catch (...) {
      FFLogger().Log(this, TLogLevel::llError, "Error occurs VideoHook event: ");
      update = false;
    }
    if (update) {
      converter.BitmapToRGB();
      // Otherwise the bitmap was written into the picture itself.
      if (converter.RGBPictureRef() == converter.RGBPicture() &&
          !converter.RGBToPicture(picture, pixFmt, height, width)) {
        FFLogger().Log(this, TLogLevel::llError, converter.LastErrMsg());
        off = true;
      }
    } else if (PostHooks() != 0) {
      converted = false;  // the preview must convert again
    }
  }
  return stop || off;
}

void TCustomFFmpeg::apply_output_hooks(AVFrame* picture, const AVCodecContext* enc, TFormatConverter& converter,
                                       int frameNumber, std::int64_t pts, bool& converted) {
  converted = false;
  // The picture may be shared with the graph or an earlier duplicate.
  if (av::av_frame_make_writable(picture) < 0) {
    FFLogger().Log(this, TLogLevel::llError, "hook buf malloc error.");
    return;
  }
  TPicture pic = PictureOf(picture);
  if (FOnOutputVideoHook && !FOutputVideoHookOff) {
    converter.SetBitsPixel(FVideoHookBitsPixel);
    if (run_video_hook(FOnOutputVideoHook, converter, converted, frameNumber, pts, enc->pix_fmt, enc->width,
                       enc->height, pic))
      FOutputVideoHookOff = true;
  }
  if (FOnOutputFrameHook) FOnOutputFrameHook(*this, pic, enc->pix_fmt, frameNumber, enc->width, enc->height, pts);
}

}  // namespace qv
