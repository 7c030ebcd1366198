// The PNG writer and the shipped logo, read back by the ffmpeg programs (black boxes).
#include "app/PngFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "TestSupport.h"
#include "app/Watermark.h"

namespace qv {
namespace {

using test::Capture;

std::string Describe(const std::string& png) {
  return Capture("ffprobe -v error -show_entries stream=codec_name,pix_fmt,width,height -of csv=p=0 '" + png + "'");
}

// The decoded pixels as RGBA; -err_detect crccheck makes a wrong chunk CRC an error.
std::string DecodedRgba(const std::string& png) {
  return Capture("ffmpeg -nostdin -v error -err_detect crccheck -xerror -i '" + png +
                 "' -f rawvideo -pix_fmt rgba - 2>/dev/null");
}

TEST(PngFileTest, PixelsComeBackExactly) {
  // Wider than one stored deflate block (65535 bytes), alpha from 0 to 255.
  const int w = 200, h = 90;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7 + i / 800) & 0xFF);
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qv_png_" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_TRUE(WritePngFile(path, w, h, rgba));
  EXPECT_EQ(Describe(path), "png,200,90,rgba\n");
  const std::string decoded = DecodedRgba(path);
  std::filesystem::remove(path);
  ASSERT_EQ(decoded.size(), rgba.size());
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), rgba.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

TEST(PngFileTest, SizesMustMatchThePixels) {
  const std::vector<std::uint8_t> rgba(4 * 4 * 4);
  EXPECT_EQ(EncodePng(4, 3, rgba), "");
  EXPECT_EQ(EncodePng(0, 0, {}), "");
  EXPECT_FALSE(WritePngFile("/nonexistent-folder/x.png", 4, 4, rgba));
  EXPECT_TRUE(EncodePng(4, 4, rgba).starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(PngFileTest, ShippedLogoIsTheDrawnBadge) {
  const std::string path = QV_WATERMARK_PATH;
  EXPECT_EQ(Describe(path), "png,120,40,rgba\n");
  const TRgbaPicture logo = DrawWatermark();
  const std::string decoded = DecodedRgba(path);
  ASSERT_EQ(decoded.size(), logo.Pixels.size());
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), logo.Pixels.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  auto alpha = [&](int x, int y) { return logo.Pixels[(static_cast<std::size_t>(y) * logo.Width + x) * 4 + 3]; };
  // Rounded corners are clear, the badge lets the picture through, the mark is nearly solid.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(119, 39), 0);
  EXPECT_GT(alpha(40, 6), 100);
  EXPECT_LT(alpha(40, 6), 180);
  EXPECT_GT(alpha(22, 20), 240);
}

}  // namespace
}  // namespace qv
