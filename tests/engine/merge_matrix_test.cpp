// The merge jobs the window builds, run through `quorvane convert` as a
// process: every container, video with and without sound, each quality,
// volume, rotation and logo corner. Checked with ffprobe and ffmpeg.
#include <cmath>

#include "MergeJobSupport.h"
#include "runtime/Format.h"

namespace qv {
namespace {

using test::MediaFile;

using test::TMergeJob;

// Root mean square of decoded float samples.
double Rms(const std::string& bytes) {
  const std::vector<float> s = test::AsSamples<float>(bytes);
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

bool Reddish(const std::array<double, 3>& rgb) { return rgb[0] > 170 && rgb[1] < 80 && rgb[2] < 80; }

class MergeMatrixTest : public ::testing::Test {
 protected:
  test::TTempDir dir;
};

TEST_F(MergeMatrixTest, EveryMergeJobProducesTheExpectedFile) {
  // With no quality setting each container keeps its muxer's default encoder.
  static const char* const kDefaultVideo[] = {"msmpeg4v3", "h264", "mpeg4", "msmpeg4v3", "h264", "h264"};
  const TMergeJob cases[] = {
      {0, true, 0, 0, 0, 0},  {1, true, 1, 2, 0, 0},  {2, false, 2, 0, 1, 0}, {3, true, 1, 2, 2, 2},
      {4, false, 0, 2, 3, 0}, {5, true, 2, 0, 4, 0},  {1, false, 2, 2, 0, 2}, {2, true, 1, 0, 0, 1},
      {5, false, 1, 2, 1, 0, "160x120"},              {0, false, 2, 0, 0, 1}, {4, true, 2, 2, 1, 0},
      {3, false, 0, 0, 4, 0}, {1, true, 0, 0, 0, 1},  {5, true, 0, 2, 2, 2},
  };
  const double audioRms = Rms(test::DecodedAudio(MediaFile("audio.mp3"), "f32le"));
  ASSERT_GT(audioRms, 0.01);

  for (const TMergeJob& c : cases) {
    SCOPED_TRACE(c.Describe());
    const std::string options = c.Options();
    const std::string out = dir / (std::string("merged") + c.Extension());
    ASSERT_TRUE(test::RunConvert("", c.Inputs(), options, out, dir / "err.txt"))
        << options << "\n" << test::ReadFileText(dir / "err.txt");

    // Stream order and codecs.
    const std::vector<std::string> layout = test::ProbeStreams(out);
    ASSERT_EQ(layout.size(), c.sound ? 3u : 2u) << options;
    const std::string videoCodec = c.quality == 1 ? "mpeg4" : kDefaultVideo[c.container];
    EXPECT_TRUE(layout[0].starts_with("video:" + videoCodec + ":")) << layout[0];
    EXPECT_TRUE(layout[1].starts_with("audio:aac:")) << layout[1];
    const auto a1 = test::ProbeStream(out, "a:0", "sample_rate");
    EXPECT_EQ(a1.at("sample_rate"), "44100");
    if (c.sound) {
      // The mp4 reader names mp2 in that container "mp3" (same object type).
      EXPECT_TRUE(layout[2].starts_with("audio:mp2:") || (c.container == 1 && layout[2].starts_with("audio:mp3:")))
          << layout[2];
      EXPECT_EQ(test::ProbeStream(out, "a:1", "sample_rate").at("sample_rate"), "22050");
      // Players start with the chosen audio, not the video's own sound (the
      // containers that keep the flag).
      if (c.container == 1 || c.container == 4 || c.container == 5) {
        EXPECT_EQ(test::AudioDefaults(out), "10");
      }
    }

    // Picture size (turned by a rotation), frame rate, durations.
    int w = 320, h = 240;
    if (c.quality == 1) std::sscanf(c.frameSize, "%dx%d", &w, &h);
    if (c.rotation > 0) std::swap(w, h);
    const auto v = test::ProbeStream(out, "v:0", "width,height,r_frame_rate");
    EXPECT_EQ(v.at("width"), std::to_string(w));
    EXPECT_EQ(v.at("height"), std::to_string(h));
    EXPECT_EQ(v.at("r_frame_rate"), "25/1");  // the source's, as the window's default keeps it
    EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 2.0, 0.1);
    EXPECT_NEAR(test::DecodedSeconds(out, "a:0"), 2.0, 0.1);
    if (c.sound) {
      EXPECT_NEAR(test::DecodedSeconds(out, "a:1"), 2.0, 0.1);
    }

    // Volume: the -vol value of the string, on the scale where 256 is unchanged.
    const std::size_t vol = options.find("-vol ");
    EXPECT_EQ(vol != std::string::npos, c.volume > 0);
    const double gain = vol == std::string::npos ? 1.0 : std::stoi(options.substr(vol + 5)) / 256.0;
    EXPECT_NEAR(Rms(test::DecodedAudio(out, "f32le")) / audioRms, gain, 0.05 * gain);

    // The logo (40x20, red) 10 pixels from the top and the chosen side.
    if (c.logo > 0) {
      const test::TRgbPicture pic = test::DecodedPicture(out, w, h, 10);
      ASSERT_EQ(pic.pixels.size(), static_cast<std::size_t>(w) * h * 3);
      const int right = w - 10 - 40, left = 10;
      const int at = c.logo == 1 ? right : left, other = c.logo == 1 ? left : right;
      EXPECT_TRUE(Reddish(pic.Mean(at + 6, 14, 28, 12)));
      EXPECT_FALSE(Reddish(pic.Mean(other + 6, 14, 28, 12)));
    }
  }
}

}  // namespace
}  // namespace qv
