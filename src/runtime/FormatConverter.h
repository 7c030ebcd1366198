// Moves pictures between the libraries' picture layout and a TBitmap:
// any pixel format to an RGB picture laid out like the bitmap's pixels, that
// picture into the bitmap and back, and the RGB picture back to any format.
//
// Threads: one thread at a time. Errors: false with LastErrMsg(); invalid
// formats throw std::invalid_argument; copying without a current RGB picture
// is a programming error (assertion).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/AvHandles.h"
#include "runtime/Bitmap.h"
#include "runtime/FFLoad.h"
#include "runtime/FFmpegApi.h"

namespace qv {

// Plane pointers and line sizes of one picture; the planes are not owned.
struct TPicture {
  std::uint8_t* data[4] = {};
  int linesize[4] = {};
};

// The planes of a frame.
inline TPicture PictureOf(const AVFrame* f) {
  TPicture p;
  for (int i = 0; i < 4; ++i) {
    p.data[i] = f->data[i];
    p.linesize[i] = f->linesize[i];
  }
  return p;
}

// The bitmap header of the current RGB picture, for raw access.
struct TDIB {
  int bmType = 0;
  int bmWidth = 0;
  int bmHeight = 0;
  int bmWidthBytes = 0;
  int bmPlanes = 0;
  int bmBitsPixel = 0;
  std::uint8_t* bmBits = nullptr;
};

class TFormatConverter {
 public:
  TFormatConverter();
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  int BitsPixel() const { return FBitsPixel; }
  // 8, 15, 16, 24 or 32; otherwise throws "Invalid BitsPixel %d".
  void SetBitsPixel(int Value);
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  // pf8bit ... pf32bit; otherwise throws "Invalid PixelFormat %d".
  void SetBMPPixFmt(TBMPPixelFormat Value);
  AVPixelFormat AVPixFmt() const { return FAVPixFmt; }

  TBitmap& Bitmap() { return FBitmap; }
  const TDIB* DIB() const { return &FDIB; }
  const TPicture* RGBPicture() const { return &FRGBPicture; }
  // The current RGB picture: the converter's own, or the caller's picture used
  // as it is (its planes must outlive the use); nil when none.
  const TPicture* RGBPictureRef() const { return FRGBPictureRef; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  bool PictureToRGB(const TPicture& APicture, AVPixelFormat APixFmt, bool ACopyToBitmap, int AHeight, int AWidth);
  void RGBToBitmap();
  void BitmapToRGB();
  bool RGBToPicture(TPicture& APicture, AVPixelFormat APixFmt, int AHeight, int AWidth);

 private:
  void Reset();

  // First: the libraries stay until the buffer and the scalers are freed.
  TLibraryPin FLibraryPin = FFLoader().Pin(TLibraries{TLibrary::swScale, TLibrary::avUtil});
  int FBitsPixel = 24;
  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGR24;
  TBMPPixelFormat FBMPPixFmt = TBMPPixelFormat::pf24bit;
  TBitmap FBitmap;
  TDIB FDIB;
  AvMem<std::uint8_t> FRGBBuffer;
  int FRGBBufSize = 0;
  TPicture FRGBPicture;
  TPicture FSourcePicture;  // copy of the plane pointers of a picture used directly
  const TPicture* FRGBPictureRef = nullptr;
  AvSwsContext FtoRGB_convert_ctx;
  AvSwsContext FfromRGB_convert_ctx;
  std::string FLastErrMsg;
};

}  // namespace qv
