/*
 * Turns planar YUV frames by an angle. Init reads the angle, ConfigInput checks the format and
 * takes its chroma shifts, ConfigOutput derives the rotation and the bounding-box size from the
 * input size, and Filter maps each output sample back to an input sample. Calls go in that order,
 * because Filter reads what both Config calls store. Registration with the filter library is only
 * logged.
 */
#include "runtime/vf_rotate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/FFLog.h"

namespace qv {
namespace {

constexpr AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV420P,
                                      AV_PIX_FMT_YUV411P,  AV_PIX_FMT_YUV410P,  AV_PIX_FMT_YUVJ444P,
                                      AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV440P,
                                      AV_PIX_FMT_YUVJ440P};

}  // namespace

int TRotateFilter::Init(const std::string& args) {
  angle = 45;
  if (args.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(args.c_str(), &end, 10);
  // strtol stops at the first non-digit, so trailing text leaves end short of the terminator; the
  // range test rejects values too wide for int, such as "3000000000".
  if (*end != '\0' || errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L) return AVERROR(EINVAL);
  angle = static_cast<int>(v);
  return 0;
}

bool TRotateFilter::Accepts(AVPixelFormat fmt) { return std::find(std::begin(kFormats), std::end(kFormats), fmt) != std::end(kFormats); }

int TRotateFilter::ConfigInput(AVPixelFormat fmt) {
  if (!Accepts(fmt)) return AVERROR(EINVAL);
  const AVPixFmtDescriptor* d = av::av_pix_fmt_desc_get(fmt);
  hsub = d->log2_chroma_w;
  vsub = d->log2_chroma_h;
  // Black in limited-range YUV: luma 16, both chroma planes at their midpoint 128.
  fill[0] = 16;
  fill[1] = fill[2] = 128;
  FFormat = fmt;
  return 0;
}

void TRotateFilter::ConfigOutput(int w, int h) {
  const double theta = angle * M_PI / 180.0;
  sin = static_cast<float>(std::sin(theta));
  cos = static_cast<float>(std::cos(theta));
  // These shifts move the turned box's corner to the origin. At 90 degrees on 640x480, sin is 1
  // and cos is about 0, so transx is 480, transy is about 0, and the output is 480x640.
  transx = std::max(0.0f, h * sin) + std::max(0.0f, -w * cos);
  transy = std::max(0.0f, -h * cos) + std::max(0.0f, -w * sin);
  output_w = static_cast<int>(std::floor(std::fabs(w * cos) + std::fabs(h * sin)));
  output_h = static_cast<int>(std::floor(std::fabs(h * cos) + std::fabs(w * sin)));
  FInW = w;
  FInH = h;
}

AvFrame TRotateFilter::Filter(const AVFrame& in) const {
  AvFrame out(av::av_frame_alloc());
  if (!out) return nullptr;
  out->format = FFormat;
  out->width = output_w;
  out->height = output_h;
  if (av::av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
  out->pts = in.pts;
  out->pkt_pos = in.pkt_pos;
  // A quarter turn swaps the horizontal and vertical pixel spacing, so the ratio is inverted; a
  // zero numerator means unknown and is kept as it is.
  out->sample_aspect_ratio = in.sample_aspect_ratio.num != 0
                                 ? AVRational{in.sample_aspect_ratio.den, in.sample_aspect_ratio.num}
                                 : in.sample_aspect_ratio;

  const double s = sin, c = cos, tx = transx, ty = transy;
  // Luma: nearest sample, rounded down.
  for (int i = 0; i < output_h; ++i) {
    std::uint8_t* row = out->data[0] + static_cast<std::ptrdiff_t>(i) * out->linesize[0];
    for (int j = 0; j < output_w; ++j) {
      // Inverse rotation: output (j, i), less the shift and turned back, gives input column x and
      // row y; adding 0.5 before floor picks the nearest sample.
      const int x = static_cast<int>(std::floor((i - ty) * s + (j - tx) * c + 0.5));
      const int y = static_cast<int>(std::floor((i - ty) * c - (j - tx) * s + 0.5));
      row[j] = (x >= 0 && x < FInW && y >= 0 && y < FInH)
                   ? in.data[0][static_cast<std::ptrdiff_t>(y) * in.linesize[0] + x]
                   : static_cast<std::uint8_t>(fill[0]);
    }
  }
  // Chroma: sampled at the luma-scale point, truncated toward zero.
  const int cw = (output_w + (1 << hsub) - 1) >> hsub;
  const int ch = (output_h + (1 << vsub) - 1) >> vsub;
  for (int p = 1; p <= 2; ++p) {
    // The chroma plane of an odd-sized frame has a last column/row the
    // sampling below does not reach: give it the fill value, not old memory.
    for (int i = 0; i < ch; ++i)
      std::memset(out->data[p] + static_cast<std::ptrdiff_t>(i) * out->linesize[p], fill[p], static_cast<size_t>(cw));
    for (int i = 0; i < (output_h >> vsub); ++i) {
      std::uint8_t* row = out->data[p] + static_cast<std::ptrdiff_t>(i) * out->linesize[p];
      // Chroma index to a luma-scale coordinate: for 4:2:0 (vsub 1), chroma row 3 becomes luma row
      // 6, because vsub / 2 is 0.
      const int yl = (i + vsub / 2) << vsub;
      for (int j = 0; j < (output_w >> hsub); ++j) {
        const int xl = (j + hsub / 2) << hsub;
        const int x = static_cast<int>((yl - ty) * s + (xl - tx) * c + 0.5);
        const int y = static_cast<int>((yl - ty) * c - (xl - tx) * s + 0.5);
        // Outside the input, the sample keeps the fill written by the memset.
        if (x >= 0 && x < FInW && y >= 0 && y < FInH)
          row[j] = in.data[p][static_cast<std::ptrdiff_t>((y + vsub / 2) >> vsub) * in.linesize[p] +
                              ((x + hsub / 2) >> hsub)];
      }
    }
  }
  return out;
}

bool RegisterRotateFilter() {
  // Both branches return false, so ours is never registered; the lookup only chooses which message
  // is logged.
  if (av::avfilter_get_by_name("rotate") != nullptr) {
    FFLogger().Log(nullptr, TLogLevel::llDebug,
                   "[rotate] the filter library has its own \"rotate\"; ours is not registered.");
    return false;
  }
  // This library generation takes no filters from outside.
  FFLogger().Log(nullptr, TLogLevel::llDebug, "[rotate] the filter library takes no outside filters.");
  return false;
}

}  // namespace qv
