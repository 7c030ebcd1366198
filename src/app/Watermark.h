// The logo that the merge job can lay over the picture ("watermark.png"),
// drawn in code: a small semi-transparent badge with the program's mark.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// Straight-alpha RGBA, top-down rows, 4 bytes per pixel.
struct TRgbaPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;
};

inline constexpr int kWatermarkWidth = 120;
inline constexpr int kWatermarkHeight = 40;

TRgbaPicture DrawWatermark();

}  // namespace qv
