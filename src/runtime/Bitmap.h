// A device-independent bitmap: top-down rows, each row padded to 32 bits.
// Pixel layouts: 8-bit packed BGR 3:3:2, 15-bit x:5:5:5 and 16-bit 5:6:5 with
// red in the high bits (little-endian words), 24-bit bytes B,G,R, 32-bit bytes
// B,G,R,A. The window wraps it in an image without copying.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// Ordinals of the framework's bitmap formats; only pf8bit ... pf32bit hold pixels here.
enum class TBMPPixelFormat : int { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

class TBitmap {
 public:
  TBitmap() = default;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  TBMPPixelFormat PixelFormat() const { return FPixelFormat; }
  // Throws std::invalid_argument for a format without pixels here. Keeps the size.
  void SetPixelFormat(TBMPPixelFormat Value);
  // Negative sizes count as 0. Pixels are zeroed.
  void SetSize(int AWidth, int AHeight);
  int BitsPerPixel() const { return BitsOf(FPixelFormat); }
  // Bytes from one row to the next.
  int Stride() const { return FStride; }
  // Row y, 0 the top.
  std::uint8_t* ScanLine(int y) { return FPixels.data() + static_cast<std::size_t>(y) * FStride; }
  const std::uint8_t* ScanLine(int y) const { return FPixels.data() + static_cast<std::size_t>(y) * FStride; }
  // Every pixel black.
  void FillBlack();

  static int BitsOf(TBMPPixelFormat format);

 private:
  void Reallocate();

  int FWidth = 0;
  int FHeight = 0;
  TBMPPixelFormat FPixelFormat = TBMPPixelFormat::pf24bit;
  int FStride = 0;
  std::vector<std::uint8_t> FPixels;
};

}  // namespace qv
