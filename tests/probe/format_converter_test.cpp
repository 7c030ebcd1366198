// The bitmap format converter on real scaler contexts.
#include <cstdlib>
#include <cstring>

#include "TestSupport.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FormatConverter.h"

namespace qv {
namespace {

class FormatConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadSystemLibraries()); }
};

// A packed BGR picture with a colour gradient; the buffer is the caller's.
TPicture Gradient(std::vector<std::uint8_t>& buf, int w, int h, int linesize) {
  buf.assign(static_cast<std::size_t>(linesize) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &buf[static_cast<std::size_t>(y) * linesize + 3 * x];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(128 + (x + y) % 64);
    }
  TPicture pic;
  pic.data[0] = buf.data();
  pic.linesize[0] = linesize;
  return pic;
}

TEST_F(FormatConverterTest, PicturesInTheBitmapLayoutAreUsedDirectly) {
  TFormatConverter conv;
  std::vector<std::uint8_t> buf;
  const TPicture even = Gradient(buf, 640, 480, 1920);
  ASSERT_TRUE(conv.PictureToRGB(even, AV_PIX_FMT_BGR24, false, 480, 640));
  EXPECT_EQ(conv.RGBPictureRef()->data[0], buf.data());
  EXPECT_EQ(conv.DIB()->bmBits, buf.data());
  EXPECT_EQ(conv.DIB()->bmWidthBytes, 1920);

  std::vector<std::uint8_t> odd;
  const TPicture oddPic = Gradient(odd, 641, 480, 1924);
  ASSERT_TRUE(conv.PictureToRGB(oddPic, AV_PIX_FMT_BGR24, true, 480, 641));
  EXPECT_EQ(conv.RGBPictureRef(), conv.RGBPicture());
  // Its own rows are padded to whole blocks of the scaler's vector code.
  EXPECT_GE(conv.DIB()->bmWidthBytes, 1923);
  EXPECT_EQ(conv.DIB()->bmWidthBytes, conv.RGBPicture()->linesize[0]);
  EXPECT_EQ(conv.DIB()->bmBitsPixel, 24);
  // The bitmap shows the picture upright: row y of the picture is scan line y.
  for (int y : {0, 1, 240, 479})
    EXPECT_EQ(std::memcmp(conv.Bitmap().ScanLine(y), &odd[static_cast<std::size_t>(y) * 1924], 641 * 3), 0) << y;
}

TEST_F(FormatConverterTest, RoundTripThroughYuvStaysClose) {
  const std::pair<int, AVPixelFormat> depths[] = {{24, AV_PIX_FMT_BGR24}, {32, AV_PIX_FMT_BGRA}};
  for (const auto& [bits, fmt] : depths) {
    TFormatConverter conv;
    conv.SetBitsPixel(bits);
    EXPECT_EQ(conv.AVPixFmt(), fmt);
    std::vector<std::uint8_t> src;
    const TPicture pic = Gradient(src, 64, 48, 64 * 3);
    ASSERT_TRUE(conv.PictureToRGB(pic, AV_PIX_FMT_BGR24, true, 48, 64)) << conv.LastErrMsg();
    const TBitmap original = conv.Bitmap();

    std::uint8_t* yuv[4];
    int yuvLs[4];
    ASSERT_GE(av::av_image_alloc(yuv, yuvLs, 64, 48, AV_PIX_FMT_YUV444P, 16), 0);
    TPicture yuvPic;
    std::copy(yuv, yuv + 4, yuvPic.data);
    std::copy(yuvLs, yuvLs + 4, yuvPic.linesize);
    EXPECT_TRUE(conv.RGBToPicture(yuvPic, AV_PIX_FMT_YUV444P, 48, 64));
    ASSERT_TRUE(conv.PictureToRGB(yuvPic, AV_PIX_FMT_YUV444P, true, 48, 64));
    int worst = 0;
    for (int y = 0; y < 48; ++y)
      for (int i = 0; i < 64 * bits / 8; ++i) {
        if (bits == 32 && i % 4 == 3) continue;  // alpha
        worst = std::max(worst, std::abs(conv.Bitmap().ScanLine(y)[i] - original.ScanLine(y)[i]));
      }
    EXPECT_LE(worst, 6) << bits;
    av::av_freep(&yuv[0]);
  }
}

// Pictures as the encoder hands them over: planar 4:2:0, widths that are no
// multiple of 16, rows padded as the libraries pad them or packed tight. The
// scaler's vector code stores whole blocks, so a buffer sized to the bare
// pixels was overrun; and every column, the last ones too, holds the picture.
TEST_F(FormatConverterTest, PlanarPicturesOfAnyWidthFillTheWholeBitmap) {
  const struct {
    int w, h;
    int align;  // of the source rows; 1: packed tight
  } cases[] = {{1080, 1920, 64}, {1080, 24, 1}, {1276, 720, 64}, {1276, 10, 1}, {1366, 768, 32},
               {1366, 6, 1},     {722, 406, 1}, {722, 8, 64},    {1280, 8, 1}};
  for (const int bits : {24, 32, 16, 8}) {
    TFormatConverter conv;
    conv.SetBitsPixel(bits);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " align " << c.align << ", " << bits << " bits");
      std::uint8_t* planes[4];
      int linesizes[4];
      ASSERT_GE(av::av_image_alloc(planes, linesizes, c.w, c.h, AV_PIX_FMT_YUV420P, c.align), 0);
      // Grey: the luma rises from left to right, so the last columns are told apart.
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) planes[0][y * linesizes[0] + x] = static_cast<std::uint8_t>(16 + x * 219 / (c.w - 1));
      for (int p : {1, 2}) std::memset(planes[p], 128, static_cast<std::size_t>(linesizes[p]) * ((c.h + 1) / 2));
      TPicture pic;
      std::copy(planes, planes + 4, pic.data);
      std::copy(linesizes, linesizes + 4, pic.linesize);
      ASSERT_TRUE(conv.PictureToRGB(pic, AV_PIX_FMT_YUV420P, true, c.h, c.w)) << conv.LastErrMsg();
      const TBitmap& bmp = conv.Bitmap();
      ASSERT_EQ(bmp.Width(), c.w);
      ASSERT_EQ(bmp.Height(), c.h);
      if (bits >= 24) {
        // The first and last pixels of the first and last rows: black and white.
        for (int y : {0, c.h - 1}) {
          const std::uint8_t* row = bmp.ScanLine(y);
          for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LE(row[ch], 8) << "row " << y;
            EXPECT_GE(row[(c.w - 1) * bits / 8 + ch], 247) << "row " << y;
          }
        }
      } else {
        EXPECT_EQ(bmp.ScanLine(c.h - 1)[0], 0);
        EXPECT_NE(bmp.ScanLine(c.h - 1)[(c.w - 1) * bits / 8], 0);
      }
      av::av_freep(&planes[0]);
    }
  }
}

TEST_F(FormatConverterTest, BitmapEditsReachThePicture) {
  TFormatConverter conv;
  std::vector<std::uint8_t> src;
  const TPicture pic = Gradient(src, 63, 10, 63 * 3);
  ASSERT_TRUE(conv.PictureToRGB(pic, AV_PIX_FMT_BGR24, true, 10, 63));
  conv.Bitmap().ScanLine(2)[0] = 7;
  conv.BitmapToRGB();
  EXPECT_EQ(conv.RGBPictureRef()->data[0][2 * conv.RGBPictureRef()->linesize[0]], 7);
  std::vector<std::uint8_t> out(63 * 10 * 3);
  TPicture dst;
  dst.data[0] = out.data();
  dst.linesize[0] = 63 * 3;
  ASSERT_TRUE(conv.RGBToPicture(dst, AV_PIX_FMT_BGR24, 10, 63));
  EXPECT_EQ(out[2 * 63 * 3], 7);
}

TEST_F(FormatConverterTest, InvalidFormatsAreRefusedAndChangeNothing) {
  TFormatConverter conv;
  conv.SetBitsPixel(16);
  EXPECT_EQ(conv.AVPixFmt(), AV_PIX_FMT_RGB565LE);
  const std::pair<int, const char*> bad[] = {{12, "Invalid BitsPixel 12"}, {0, "Invalid BitsPixel 0"}};
  for (const auto& [bits, msg] : bad) {
    try {
      conv.SetBitsPixel(bits);
      ADD_FAILURE() << bits;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
    EXPECT_EQ(conv.BitsPixel(), 16);
  }
  try {
    conv.SetBMPPixFmt(TBMPPixelFormat::pf1bit);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid PixelFormat 1");
  }
  const std::pair<int, AVPixelFormat> table[] = {
      {8, AV_PIX_FMT_BGR8}, {15, AV_PIX_FMT_RGB555LE}, {24, AV_PIX_FMT_BGR24}, {32, AV_PIX_FMT_BGRA}};
  for (const auto& [bits, fmt] : table) {
    conv.SetBitsPixel(bits);
    EXPECT_EQ(conv.AVPixFmt(), fmt);
    EXPECT_EQ(conv.BitsPixel(), bits == 15 ? 16 : bits);
    EXPECT_EQ(conv.RGBPictureRef(), nullptr);
  }
}

TEST_F(FormatConverterTest, ImpossibleConversionReportsTheMessage) {
  TFormatConverter conv;
  std::vector<std::uint8_t> src;
  const TPicture pic = Gradient(src, 8, 8, 24);
  EXPECT_FALSE(conv.PictureToRGB(pic, AV_PIX_FMT_NONE, false, 8, 8));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
  EXPECT_EQ(conv.RGBPictureRef(), nullptr);
}

}  // namespace
}  // namespace qv
