// The rotate filter of our own: turns 8-bit planar YUV pictures by whole
// degrees, grows the frame to the turned picture's bounding box and fills the
// corners with black. The media libraries of this generation have their own
// "rotate" and take no outside filters, so this one is never registered with
// them; it is used directly on frames.
#pragma once

#include <string>

#include "runtime/AvHandles.h"

namespace qv {

class TRotateFilter {
 public:
  // angle := 45, or the argument as a decimal integer. -22 for any other text.
  int Init(const std::string& args);
  // Planar 8-bit YUV 4:4:4, 4:2:2, 4:2:0, 4:1:1, 4:1:0, 4:4:0, full range too.
  static bool Accepts(AVPixelFormat fmt);
  // -22 for a format it does not accept.
  int ConfigInput(AVPixelFormat fmt);
  // Input size W x H; sets the output size.
  void ConfigOutput(int w, int h);
  // One turned picture of output_w x output_h, with the input's time stamp,
  // byte position and the pixel aspect ratio exchanged; null without memory.
  AvFrame Filter(const AVFrame& in) const;

  int angle = 45;
  int hsub = 0, vsub = 0;
  float transx = 0, transy = 0;
  float sin = 0, cos = 1;
  int output_h = 0, output_w = 0;
  int fill[3] = {16, 128, 128};

 private:
  AVPixelFormat FFormat = AV_PIX_FMT_NONE;
  int FInW = 0, FInH = 0;
};

// Registration step for the filter library: the library's own "rotate" stays;
// says so at debug level. Returns whether ours was registered (never, here).
bool RegisterRotateFilter();

}  // namespace qv
