/*
 * Draws the watermark badge in code. Each shape is a test of whether a point in pixel coordinates
 * lies inside it, and Either and Minus combine such tests. TCanvas fills the shapes one after
 * another, measuring each pixel's coverage from 16 samples and blending into premultiplied
 * doubles. Picture then turns the canvas into straight-alpha 8-bit RGBA. Later fills cover earlier
 * ones, so the order of the Fill calls sets the layering.
 */
#include "app/Watermark.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace qv {
namespace {

struct TPoint {
  double x, y;
};

using TShape = std::function<bool(TPoint)>;

// Premultiplied RGBA while drawing; each shape is laid over what is there with
// its coverage from 4x4 samples per pixel, which smooths the edges.
class TCanvas {
 public:
  // The vector starts at zero, which is a fully transparent pixel, with four doubles per pixel.
  TCanvas(int width, int height) : FWidth(width), FHeight(height), FPixels(static_cast<std::size_t>(width) * height * 4) {}

  void Fill(const TShape& inside, double r, double g, double b, double alpha) {
    for (int y = 0; y < FHeight; ++y) {
      for (int x = 0; x < FWidth; ++x) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) hits += inside({x + (sx + 0.5) / 4, y + (sy + 0.5) / 4}) ? 1 : 0;
        if (hits == 0) continue;
        // Coverage scales alpha: 6 of 16 samples inside at alpha 0.55 gives a = 0.20625.
        const double a = alpha * hits / 16.0;
        double* p = &FPixels[(static_cast<std::size_t>(y) * FWidth + x) * 4];
        const double color[4] = {r * a, g * a, b * a, a};
        // Source-over in premultiplied form: the new value is the source plus the old value times
        // (1 - a).
        for (int c = 0; c < 4; ++c) p[c] = color[c] + p[c] * (1 - a);
      }
    }
  }

  TRgbaPicture Picture() const {
    TRgbaPicture pic{FWidth, FHeight, std::vector<std::uint8_t>(FPixels.size())};
    for (std::size_t i = 0; i < FPixels.size(); i += 4) {
      const double a = FPixels[i + 3];
      for (int c = 0; c < 3; ++c)
        pic.Pixels[i + c] = static_cast<std::uint8_t>(std::lround(a > 0 ? std::clamp(FPixels[i + c] / a, 0.0, 1.0) * 255 : 0));
      pic.Pixels[i + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0, 1.0) * 255));
    }
    return pic;
  }

 private:
  int FWidth, FHeight;
  std::vector<double> FPixels;
};

TShape RoundedRect(double left, double top, double right, double bottom, double radius) {
  return [=](TPoint p) {
    const double dx = std::max({left + radius - p.x, 0.0, p.x - (right - radius)});
    const double dy = std::max({top + radius - p.y, 0.0, p.y - (bottom - radius)});
    // Away from the corners dx and dy are zero, so only the corners are cut to the radius.
    return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom && dx * dx + dy * dy <= radius * radius;
  };
}

TShape Disc(TPoint c, double radius) {
  return [=](TPoint p) { return std::hypot(p.x - c.x, p.y - c.y) <= radius; };
}

TShape Ring(TPoint c, double radius, double width) {
  return [=](TPoint p) { return std::abs(std::hypot(p.x - c.x, p.y - c.y) - radius) <= width / 2; };
}

// A stroke with round ends.
TShape Stroke(TPoint a, TPoint b, double width) {
  return [=](TPoint p) {
    const double vx = b.x - a.x, vy = b.y - a.y;
    // t is the point's projection onto the segment, clamped to its ends, which makes the ends
    // round.
    const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy)) <= width / 2;
  };
}

TShape Triangle(TPoint a, TPoint b, TPoint c) {
  return [=](TPoint p) {
    auto side = [&](TPoint u, TPoint v) { return (v.x - u.x) * (p.y - u.y) - (v.y - u.y) * (p.x - u.x); };
    const double s1 = side(a, b), s2 = side(b, c), s3 = side(c, a);
    // All three cross products share a sign only when the point is on the same side of every edge,
    // so either winding of the corners works.
    return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
  };
}

TShape Either(TShape a, TShape b) {
  return [=](TPoint p) { return a(p) || b(p); };
}

TShape Minus(TShape a, TShape b) {
  return [=](TPoint p) { return a(p) && !b(p); };
}

}  // namespace

TRgbaPicture DrawWatermark() {
  const double w = kWatermarkWidth, h = kWatermarkHeight;
  TCanvas canvas(kWatermarkWidth, kWatermarkHeight);
  // A dark badge, seen through, with a thin light rim: readable on bright and
  // dark pictures alike without hiding what is under it.
  const TShape badge = RoundedRect(0.5, 0.5, w - 0.5, h - 0.5, 12);
  canvas.Fill(badge, 0.08, 0.10, 0.16, 0.55);
  // The rim is the badge minus a slightly smaller rounded rectangle, which leaves a band about 1.5
  // px wide.
  canvas.Fill(Minus(badge, RoundedRect(2, 2, w - 2, h - 2, 10.5)), 1, 1, 1, 0.55);
  // The mark: a play button, then "QV" in strokes.
  canvas.Fill(Disc({22, 20}, 13), 1.0, 0.68, 0.16, 0.95);
  canvas.Fill(Triangle({18, 12.5}, {18, 27.5}, {30, 20}), 1, 1, 1, 1);
  const double stroke = 3.4;
  // The Q: a ring plus a short diagonal tail at its lower right.
  canvas.Fill(Either(Ring({60, 20}, 10, stroke), Stroke({64, 24}, {71, 31}, stroke)), 1, 1, 1, 0.92);
  // The V: two strokes meeting at (94, 30).
  canvas.Fill(Either(Stroke({82, 10}, {94, 30}, stroke), Stroke({94, 30}, {106, 10}, stroke)), 1, 1, 1, 0.92);
  return canvas.Picture();
}

}  // namespace qv
