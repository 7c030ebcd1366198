// Frame and audio decoding, checked against ffprobe and the raw samples.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ProbeTestSupport.h"
#include "probe/FFDecoder.h"

namespace qv {
namespace {

using test::MediaFile;

struct ProbeFrame {
  std::int64_t PtsUs;
  bool Key;
};

// Video frames of the first video stream as ffprobe sees them.
std::vector<ProbeFrame> FfprobeFrames(const std::string& file) {
  std::vector<ProbeFrame> frames;
  FILE* p = popen(("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 '" + file + "'").c_str(), "r");
  if (p == nullptr) return frames;
  int key = 0;
  double t = 0;
  while (std::fscanf(p, "%d,%lf", &key, &t) == 2) frames.push_back({std::llround(t * 1000000), key == 1});
  pclose(p);
  return frames;
}

class DecodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadSystemLibraries());
    FFLogger().SetLogLevel(TLogLevel::llInfo);
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const TLogSender*, std::uint64_t, TLogLevel, const std::string& msg) { logged.push_back(msg); });
  }
  void TearDown() override { FFLogger().SetOnLog(nullptr); }
  int CountLogged(const std::string& prefix) const {
    return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> logged;
  TFFDecoder decoder;
};

TEST_F(DecodingTest, EveryFrameInOrderAsFfprobeSeesIt) {
  for (const char* name : {"video_only.mp4", "ntsc.mp4"}) {
    const std::string file = MediaFile(name);
    const std::vector<ProbeFrame> expected = FfprobeFrames(file);
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(decoder.LoadFile(file));
    std::vector<std::int64_t> pts;
    while (decoder.Decode()) {
      pts.push_back(decoder.FrameInfo().PTS);
      EXPECT_EQ(decoder.FrameInfo().IsKeyFrame, expected[std::min(pts.size(), expected.size()) - 1].Key);
    }
    EXPECT_EQ(decoder.LastErrMsg(), "stream eof reached.");
    EXPECT_TRUE(decoder.Eof());
    ASSERT_EQ(pts.size(), expected.size()) << name;
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], expected[i].PtsUs, 1) << name << " frame " << i;
    EXPECT_FALSE(decoder.Decode());
    EXPECT_EQ(decoder.LastErrMsg(), "stream eof reached.");

    ASSERT_TRUE(decoder.Seek(0));
    EXPECT_FALSE(decoder.Eof());
    ASSERT_TRUE(decoder.Decode());
    EXPECT_EQ(decoder.FrameInfo().PTS, 0);
    EXPECT_EQ(decoder.FrameInfo().Width, 64 * (name[0] == 'n') + 320 * (name[0] == 'v'));
  }
}

TEST_F(DecodingTest, SeekToTheMiddleLandsOnTheKeyFrameBefore) {
  const std::string file = MediaFile("video_only.mp4");
  const std::vector<ProbeFrame> frames = FfprobeFrames(file);
  std::int64_t expected = -1;
  for (const ProbeFrame& f : frames)
    if (f.Key && f.PtsUs <= 1000000) expected = f.PtsUs;
  ASSERT_GT(expected, 0);
  ASSERT_TRUE(decoder.LoadFile(file));
  ASSERT_TRUE(decoder.Decode());
  ASSERT_TRUE(decoder.Seek(1000000));
  ASSERT_TRUE(decoder.Decode());
  EXPECT_EQ(decoder.FrameInfo().PTS, expected);
  EXPECT_TRUE(decoder.FrameInfo().IsKeyFrame);
  ASSERT_TRUE(decoder.DecodeNextKeyFrame());
  EXPECT_GT(decoder.FrameInfo().PTS, expected);
  EXPECT_TRUE(decoder.FrameInfo().IsKeyFrame);
}

TEST_F(DecodingTest, StillImageDecodesOnceAndRefusesToSeek) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("watermark.png"), "image2"));
  EXPECT_FALSE(decoder.CopyToBitmap(*std::make_unique<TBitmap>()));
  EXPECT_EQ(decoder.LastErrMsg(), "picture not ready, please decode first");
  ASSERT_TRUE(decoder.Decode());
  ASSERT_TRUE(decoder.Decode());
  EXPECT_FALSE(decoder.Seek(0));
  EXPECT_EQ(decoder.LastErrMsg(), "\"image2\" format cannot to be seeked.");
  TBitmap bmp;
  ASSERT_TRUE(decoder.CopyToBitmap(bmp));
  ASSERT_EQ(bmp.Width(), 40);
  ASSERT_EQ(bmp.Height(), 20);
  const std::uint8_t* px = bmp.ScanLine(10) + 3 * 20;  // red: bytes B, G, R
  EXPECT_LE(px[0], 2);
  EXPECT_LE(px[1], 2);
  EXPECT_GE(px[2], 250);
  EXPECT_EQ(decoder.GetBitmapPtr()->bmWidth, 40);
}

TEST_F(DecodingTest, OutsideHandleCannotBeDecoded) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_only.mp4")));
  AVFormatContext* ctx = decoder.FileHandle();
  TFFDecoder other;
  other.SetFileHandle(ctx);
  EXPECT_THROW(other.Decode(), std::runtime_error);
  EXPECT_EQ(other.LastErrMsg(), "file cannot be seeked, handle is readonly.");
  other.SetFileHandle(nullptr);
}

TEST_F(DecodingTest, ResampledAudioReportsTheWantedLayout) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("stereo48.wav")));
  std::int64_t total = 0;
  while (decoder.DecodeAudio()) {
    const TWaveInfo& w = decoder.WaveInfo();
    EXPECT_EQ(w.Channels, 2);
    EXPECT_EQ(w.SampleRate, 44100);
    EXPECT_EQ(w.BytesPerSample, 2);
    EXPECT_EQ(w.BytesPerSecond, 176400);
    EXPECT_TRUE(w.Ready);
    total += w.Size;
  }
  EXPECT_EQ(decoder.LastErrMsg(), "stream eof reached.");
  EXPECT_NEAR(total, 176400 / 2, 176400 / 50);  // 0.5 s, less the resampler's delay
  EXPECT_EQ(CountLogged("need resample 2 channels @ 48000 Hz to 2 channels @ 44100 Hz"), 1);
}

TEST_F(DecodingTest, ReadAudioHandsOutTheSamplesInPieces) {
  std::ifstream raw(MediaFile("stereo44.raw"), std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  ASSERT_EQ(expected.size(), 88200u);
  ASSERT_TRUE(decoder.LoadFile(MediaFile("stereo44.wav")));
  std::vector<int> counts;
  std::string got;
  std::uint8_t buf[1000];
  EXPECT_EQ(decoder.ReadAudio(nullptr, 1000), 1000);
  for (int i = 0; i < 6; ++i) {
    const int n = decoder.ReadAudio(buf, 1000);
    counts.push_back(n);
    got.append(reinterpret_cast<char*>(buf), n);
  }
  EXPECT_EQ(counts, (std::vector<int>{1000, 1000, 1000, 1000, 96, 1000}));
  EXPECT_EQ(decoder.WaveInfo().Size, 4096);
  int n;
  while ((n = decoder.ReadAudio(buf, 1000)) > 0) got.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(got == expected) << got.size();
  EXPECT_EQ(CountLogged("need resample"), 0);
}

}  // namespace
}  // namespace qv
