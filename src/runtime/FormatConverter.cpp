/*
 * Converts decoded pictures to and from an RGB picture whose pixel layout matches the converter's
 * bitmap format. PictureToRGB either uses the caller's planes directly, when format, even
 * dimensions and stride already fit the bitmap, or scales into its own padded, aligned buffer.
 * Either way it records the current RGB picture and its TDIB header. RGBToBitmap, BitmapToRGB and
 * RGBToPicture all work on that current picture, so a successful PictureToRGB must come first.
 * Changing the bitmap format clears the current picture but keeps the buffer and the scaler
 * contexts for reuse.
 */
#include "runtime/FormatConverter.h"

#include <cassert>
#include <cstring>
#include <stdexcept>

#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/SwScaleStubs.h"

namespace qv {
namespace {

// The library layout of each bitmap format's pixels. 15- and 16-bit bitmap
// words keep red in the high bits, which the libraries call RGB555LE/RGB565LE.
AVPixelFormat LibraryFormatOf(TBMPPixelFormat f) {
  // NONE is what the setters use to reject a format.
  switch (f) {
    case TBMPPixelFormat::pf8bit: return AV_PIX_FMT_BGR8;
    case TBMPPixelFormat::pf15bit: return AV_PIX_FMT_RGB555LE;
    case TBMPPixelFormat::pf16bit: return AV_PIX_FMT_RGB565LE;
    case TBMPPixelFormat::pf24bit: return AV_PIX_FMT_BGR24;
    case TBMPPixelFormat::pf32bit: return AV_PIX_FMT_BGRA;
    default: return AV_PIX_FMT_NONE;
  }
}

// Used for both directions.
constexpr int kBicubic = SWS_BICUBIC;
// The converter's own RGB rows hold whole blocks of the scaler's vector code
// and start aligned, as a frame's rows do.
constexpr int kBlockPixels = 16;
// Serves as the alignment of the image layout and as extra slack after the last row.
constexpr int kRowAlign = 64;

}  // namespace

TFormatConverter::TFormatConverter() { Reset(); }

// Clears the current RGB picture, so a new PictureToRGB is needed after a format change; the
// buffer and the scaler contexts are kept.
void TFormatConverter::Reset() {
  FDIB = TDIB{};
  FRGBPicture = TPicture{};
  FRGBPictureRef = nullptr;
  FBitsPixel = TBitmap::BitsOf(FBMPPixFmt);
  FAVPixFmt = LibraryFormatOf(FBMPPixFmt);
  FBitmap.SetPixelFormat(FBMPPixFmt);
}

// For example, 15 selects pf15bit, whose library layout is RGB555LE.
void TFormatConverter::SetBitsPixel(int Value) {
  TBMPPixelFormat f;
  switch (Value) {
    case 8: f = TBMPPixelFormat::pf8bit; break;
    case 15: f = TBMPPixelFormat::pf15bit; break;
    case 16: f = TBMPPixelFormat::pf16bit; break;
    case 24: f = TBMPPixelFormat::pf24bit; break;
    case 32: f = TBMPPixelFormat::pf32bit; break;
    default: throw std::invalid_argument(Format("Invalid BitsPixel %d", Value));
  }
  SetBMPPixFmt(f);
}

void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat Value) {
  if (LibraryFormatOf(Value) == AV_PIX_FMT_NONE)
    throw std::invalid_argument(Format("Invalid PixelFormat %d", static_cast<int>(Value)));
  // Validation comes first, so an invalid value throws even when it equals nothing; an equal valid
  // value keeps the current picture.
  if (Value == FBMPPixFmt) return;
  FBMPPixFmt = Value;
  Reset();
}

bool TFormatConverter::PictureToRGB(const TPicture& APicture, AVPixelFormat APixFmt, bool ACopyToBitmap, int AHeight,
                                    int AWidth) {
  // Resizing first makes Stride() reflect the new width for the direct test below.
  FBitmap.SetSize(AWidth, AHeight);
  // Only when format, even size and line size all match are the caller's rows used without any
  // scaling.
  const bool direct = APixFmt == FAVPixFmt && AWidth % 2 == 0 && AHeight % 2 == 0 &&
                      APicture.linesize[0] == FBitmap.Stride();
  if (direct) {
    // Copies plane pointers, not pixels, so RGBToBitmap later reads the caller's memory.
    FSourcePicture = APicture;
    FRGBPictureRef = &FSourcePicture;
  } else {
    // The scaler's vector code writes whole blocks of pixels: in rows packed
    // tight it leaves the last pixels of a width that is no multiple of the
    // block unwritten, and its last stores run past the end of the buffer.
    const int rowPixels = (AWidth + kBlockPixels - 1) / kBlockPixels * kBlockPixels;
    const int rows = av::av_image_get_buffer_size(FAVPixFmt, rowPixels, AHeight, kRowAlign);
    // A negative value is the library's error code and is kept; otherwise kRowAlign bytes of slack
    // are added for the stores that run past the last row.
    const int size = rows < 0 ? rows : rows + kRowAlign;
    // The scaler aborts the process on an unknown format; refuse it here.
    if (size < 0 || av::av_pix_fmt_desc_get(APixFmt) == nullptr) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    // The buffer only grows, and smaller pictures reuse it; the old one is freed before the new
    // allocation.
    if (!FRGBBuffer || size > FRGBBufSize) {
      FRGBBuffer.reset();
      FRGBBuffer.reset(static_cast<std::uint8_t*>(av::av_malloc(static_cast<std::size_t>(size))));
      // Zero on failure so that the next call tries to allocate again.
      FRGBBufSize = FRGBBuffer ? size : 0;
      if (!FRGBBuffer) {
        FRGBPictureRef = nullptr;
        FLastErrMsg = "Cannot initialize the toRGB conversion context";
        return false;
      }
    }
    // The planes use the padded row width, so the line size includes the padding while the scaler
    // fills AWidth pixels.
    av::av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt, rowPixels,
                             AHeight, kRowAlign);
    // The context is released into the call because it either returns the same context, when the
    // parameters match, or frees it and returns a new one or null.
    FtoRGB_convert_ctx.reset(av::sws_getCachedContext(FtoRGB_convert_ctx.release(), AWidth, AHeight, APixFmt, AWidth,
                                                      AHeight, FAVPixFmt, kBicubic, nullptr, nullptr, nullptr));
    if (!FtoRGB_convert_ctx) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    av::sws_scale(FtoRGB_convert_ctx.get(), APicture.data, APicture.linesize, 0, AHeight, FRGBPicture.data,
                  FRGBPicture.linesize);
    FRGBPictureRef = &FRGBPicture;
  }
  // For a direct picture, bmBits and bmWidthBytes refer to the caller's planes.
  FDIB = TDIB{0, AWidth, AHeight, FRGBPictureRef->linesize[0], 1, FBitsPixel, FRGBPictureRef->data[0]};
  if (ACopyToBitmap) RGBToBitmap();
  return true;
}

void TFormatConverter::RGBToBitmap() {
  assert(FRGBPictureRef != nullptr && "FFUtils: no RGB picture");
  // Copies only the pixel bytes of each row, since the bitmap's and the picture's row strides can
  // differ.
  const std::size_t rowBytes = static_cast<std::size_t>(FBitmap.Width()) * FBitsPixel / 8;
  for (int y = 0; y < FBitmap.Height(); ++y)
    std::memcpy(FBitmap.ScanLine(y), FRGBPictureRef->data[0] + static_cast<std::ptrdiff_t>(y) * FRGBPictureRef->linesize[0],
                rowBytes);
}

// With a direct picture, this writes into the caller's planes.
void TFormatConverter::BitmapToRGB() {
  assert(FRGBPictureRef != nullptr && "FFUtils: no RGB picture");
  const std::size_t rowBytes = static_cast<std::size_t>(FBitmap.Width()) * FBitsPixel / 8;
  for (int y = 0; y < FBitmap.Height(); ++y)
    std::memcpy(FRGBPictureRef->data[0] + static_cast<std::ptrdiff_t>(y) * FRGBPictureRef->linesize[0], FBitmap.ScanLine(y),
                rowBytes);
}

bool TFormatConverter::RGBToPicture(TPicture& APicture, AVPixelFormat APixFmt, int AHeight, int AWidth) {
  assert(FRGBPictureRef != nullptr && "FFUtils: no RGB picture");
  // Checked here because the scaler aborts on an unknown format; it reads AHeight rows of the
  // current RGB picture.
  if (av::av_pix_fmt_desc_get(APixFmt) == nullptr || AWidth <= 0 || AHeight <= 0) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  // A separate cached context from the toRGB one, so alternating directions do not rebuild either
  // one each time.
  FfromRGB_convert_ctx.reset(av::sws_getCachedContext(FfromRGB_convert_ctx.release(), AWidth, AHeight, FAVPixFmt,
                                                      AWidth, AHeight, APixFmt, kBicubic, nullptr, nullptr, nullptr));
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  av::sws_scale(FfromRGB_convert_ctx.get(), FRGBPictureRef->data, FRGBPictureRef->linesize, 0, AHeight, APicture.data,
                APicture.linesize);
  return true;
}

}  // namespace qv
