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
  EXPECT_EQ(conv.DIB()->bmWidthBytes, 1923);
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
