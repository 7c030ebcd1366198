/*
 * Checks the rotate filter on frames built in memory. RotateTest loads the system libraries before
 * each test and unloads them after. Ramp builds a planar YUV picture whose samples can be traced
 * back to their position. Turn runs a TRotateFilter through Init, ConfigInput and ConfigOutput,
 * then Filter. The tests cover output size, where samples land, the fill in uncovered areas, which
 * frame fields are kept and the swapped pixel aspect, then refused arguments and formats, and last
 * that registration stands down when the filter library already has a filter of that name.
 */
#include "runtime/vf_rotate.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "runtime/FFLog.h"

namespace qv {
namespace {

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadSystemLibraries()); }
  // TearDown unloads every library, so the next test loads them again and depends on nothing an
  // earlier test left loaded.
  void TearDown() override { FFLoader().Unload(TLibraries::All()); }

  // A w x h picture whose luma encodes its position, chroma constant per plane.
  AvFrame Ramp(int w, int h, AVPixelFormat fmt = AV_PIX_FMT_YUV420P) {
    AvFrame f(av::av_frame_alloc());
    f->format = fmt;
    f->width = w;
    f->height = h;
    // Alignment 0 lets the library choose it, so rows may be padded. Every write and read below
    // therefore goes through linesize, never width.
    EXPECT_EQ(av::av_frame_get_buffer(f.get(), 0), 0);
    // Luma runs from 20 to 219, so it never equals the fill value 16, and an uncovered sample can
    // be told apart from picture. At (1,0) it is 21, at (0,1) it is 23.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(20 + (x + 3 * y) % 200);
    const AVPixFmtDescriptor* d = av::av_pix_fmt_desc_get(fmt);
    // Chroma plane sizes come from the format's subsampling shifts: 32x24 for 4:2:0 at 64x48, and
    // the full size for 4:4:4.
    for (int p = 1; p <= 2; ++p)
      for (int y = 0; y < (h >> d->log2_chroma_h); ++y)
        for (int x = 0; x < (w >> d->log2_chroma_w); ++x) f->data[p][y * f->linesize[p] + x] = p == 1 ? 90 : 170;
    // pts, pkt_pos and the 4:3 sample aspect are set so the tests can see which fields the filter
    // carries over and which it changes.
    f->pts = 1234;
    f->pkt_pos = 77;
    f->sample_aspect_ratio = {4, 3};
    return f;
  }
  static int Luma(const AVFrame& f, int x, int y) { return f.data[0][y * f.linesize[0] + x]; }
  static int Chroma(const AVFrame& f, int p, int x, int y) { return f.data[p][y * f.linesize[p] + x]; }

  // Sets the filter up in order: arguments, then input format, then output size from the input's
  // size. It then runs one frame. A failed setup step is reported, but the frame is still
  // filtered.
  AvFrame Turn(const AVFrame& in, const std::string& args, TRotateFilter& filter) {
    EXPECT_EQ(filter.Init(args), 0);
    EXPECT_EQ(filter.ConfigInput(static_cast<AVPixelFormat>(in.format)), 0);
    filter.ConfigOutput(in.width, in.height);
    return filter.Filter(in);
  }
};

TEST_F(RotateTest, OutputSizeIsTheTurnedBoundingBox) {
  // The expected sizes agree with w·|cos a| + h·|sin a| by w·|sin a| + h·|cos a|, truncated. At
  // 30° that is 554.3 + 240 = 794 by 320 + 415.7 = 735. An empty argument gives the same 791x791
  // as 45.
  const struct {
    const char* args;
    int w, h;
  } table[] = {{"", 791, 791}, {"45", 791, 791}, {"90", 480, 640}, {"0", 640, 480}, {"180", 640, 480},
               {"30", 794, 735}, {"-90", 480, 640}};
  for (const auto& row : table) {
    TRotateFilter f;
    ASSERT_EQ(f.Init(row.args), 0);
    // Only Init and ConfigOutput are needed for the size; no input format or frame is involved.
    f.ConfigOutput(640, 480);
    EXPECT_EQ(f.output_w, row.w) << row.args;
    EXPECT_EQ(f.output_h, row.h) << row.args;
  }
}

TEST_F(RotateTest, QuarterTurnMovesSamplesAndSwapsThePixelAspect) {
  AvFrame in = Ramp(64, 48);
  TRotateFilter f;
  AvFrame out = Turn(*in, "90", f);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 48);
  ASSERT_EQ(out->height, 64);
  EXPECT_EQ(out->pts, 1234);
  EXPECT_EQ(out->pkt_pos, 77);
  EXPECT_EQ(out->sample_aspect_ratio.num, 3);
  EXPECT_EQ(out->sample_aspect_ratio.den, 4);
  // The first column maps just outside the input: fill values.
  for (int i = 0; i < out->height; ++i) EXPECT_EQ(Luma(*out, 0, i), 16) << i;
  // Chroma fill is 128, against the picture's 90 and 170.
  EXPECT_EQ(Chroma(*out, 1, 0, 5), 128);
  EXPECT_EQ(Chroma(*out, 2, 0, 5), 128);
  // Output row i, column j shows input column i, row H - j.
  for (int i = 0; i < out->height; ++i)
    for (int j = 1; j < out->width; ++j) ASSERT_EQ(Luma(*out, j, i), Luma(*in, i, 48 - j)) << i << "," << j;
  EXPECT_EQ(Chroma(*out, 1, 10, 10), 90);
  EXPECT_EQ(Chroma(*out, 2, 10, 10), 170);
}

TEST_F(RotateTest, NoTurnKeepsThePicture) {
  AvFrame in = Ramp(64, 48);
  TRotateFilter f;
  AvFrame out = Turn(*in, "0", f);
  ASSERT_EQ(out->width, 64);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(Luma(*out, x, y), Luma(*in, x, y));
  EXPECT_EQ(out->sample_aspect_ratio.num, 3);  // exchanged even here
}

TEST_F(RotateTest, CornersAreBlack) {
  AvFrame in = Ramp(64, 48, AV_PIX_FMT_YUV444P);
  TRotateFilter f;
  AvFrame out = Turn(*in, "", f);
  // 64x48 turned 45° gives (64 + 48)·0.707 = 79.2, truncated to 79 in both directions.
  ASSERT_EQ(out->width, 79);
  ASSERT_EQ(out->height, 79);
  for (auto [x, y] : {std::pair{0, 0}, {78, 0}, {0, 78}, {78, 78}}) {
    EXPECT_EQ(Luma(*out, x, y), 16);
    EXPECT_EQ(Chroma(*out, 1, x, y), 128);
    EXPECT_EQ(Chroma(*out, 2, x, y), 128);
  }
  EXPECT_EQ(Chroma(*out, 1, 39, 39), 90);  // the middle is picture
  // Odd sizes: the last chroma column of 4:2:0 is fill, not stale memory.
  AvFrame in420 = Ramp(64, 48);
  TRotateFilter f420;
  AvFrame out420 = Turn(*in420, "", f420);
  // At width 79, the 4:2:0 chroma plane needs 40 columns. Column 39 therefore covers only half a
  // luma pair, and it must read as fill on every row checked.
  for (int y = 0; y < 40; ++y) EXPECT_EQ(Chroma(*out420, 1, 39, y), 128) << y;
}

TEST_F(RotateTest, RefusesBadArgumentsAndPackedFormats) {
  TRotateFilter f;
  EXPECT_EQ(f.Init("thirty"), AVERROR(EINVAL));
  // A trailing unit makes the whole argument invalid, so the angle has to parse completely.
  EXPECT_EQ(f.Init("30deg"), AVERROR(EINVAL));
  // A negative angle is accepted and stored as given.
  EXPECT_EQ(f.Init("-30"), 0);
  EXPECT_EQ(f.angle, -30);
  // Packed formats, RGB or interleaved YUV, are refused with EINVAL.
  EXPECT_EQ(f.ConfigInput(AV_PIX_FMT_RGB24), AVERROR(EINVAL));
  EXPECT_EQ(f.ConfigInput(AV_PIX_FMT_YUYV422), AVERROR(EINVAL));
  // Planar YUV is accepted and its subsampling shifts are stored: for 4:4:0 that is a vertical
  // shift of 1 and no horizontal shift.
  EXPECT_EQ(f.ConfigInput(AV_PIX_FMT_YUVJ440P), 0);
  EXPECT_EQ(f.vsub, 1);
  EXPECT_EQ(f.hsub, 0);
}

TEST_F(RotateTest, TheLibrarysOwnRotateStays) {
  std::vector<std::string> lines;
  TFFLogger logger;
  logger.SetTriggerEventInMainThread(false);
  logger.SetLogLevel(TLogLevel::llDebug);
  logger.SetOnLog([&](const TLogSender*, std::uint64_t, TLogLevel, const std::string& m) { lines.push_back(m); });
  // Registration returns false and logs exactly one line when the filter library already provides
  // a "rotate", and the library's filter stays reachable by that name.
  EXPECT_FALSE(RegisterRotateFilter());
  EXPECT_EQ(lines, std::vector<std::string>{"[rotate] the filter library has its own \"rotate\"; ours is not registered."});
  EXPECT_NE(av::avfilter_get_by_name("rotate"), nullptr);
}

}  // namespace
}  // namespace qv
