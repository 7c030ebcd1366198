/*
 * Keeps a bitmap's size, pixel format and zeroed pixel buffer consistent: each accepted change of
 * format or size recomputes the row stride and reallocates.
 */
#include "runtime/Bitmap.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

int TBitmap::BitsOf(TBMPPixelFormat format) {
  switch (format) {
    case TBMPPixelFormat::pf8bit: return 8;
    case TBMPPixelFormat::pf15bit:
    case TBMPPixelFormat::pf16bit: return 16;
    case TBMPPixelFormat::pf24bit: return 24;
    case TBMPPixelFormat::pf32bit: return 32;
    default: return 0;
  }
}

void TBitmap::SetPixelFormat(TBMPPixelFormat Value) {
  if (BitsOf(Value) == 0) throw std::invalid_argument("bitmap pixel format without pixels");
  if (Value == FPixelFormat) return;
  FPixelFormat = Value;
  Reallocate();
}

void TBitmap::SetSize(int AWidth, int AHeight) {
  FWidth = std::max(AWidth, 0);
  FHeight = std::max(AHeight, 0);
  Reallocate();
}

void TBitmap::Reallocate() {
  // Rows round up to whole 32-bit words: width 5 at 24 bits is 120 bits, (120 + 31) / 32 = 4
  // words, a stride of 16 bytes.
  FStride = (FWidth * BitsPerPixel() + 31) / 32 * 4;
  FPixels.assign(static_cast<std::size_t>(FStride) * FHeight, 0);
}

void TBitmap::FillBlack() { std::fill(FPixels.begin(), FPixels.end(), 0); }

}  // namespace qv
