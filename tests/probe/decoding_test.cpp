// Frame and audio decoding, checked against ffprobe and the raw samples.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "ProbeTestSupport.h"
#include "probe/FFDecoder.h"

namespace qv {
namespace {

using test::MediaFile;

// One frame as ffprobe prints it, with its pts in microseconds and its key-frame flag.
struct ProbeFrame {
  std::int64_t PtsUs;
  bool Key;
};

// Video frames of the first video stream as ffprobe sees them.
std::vector<ProbeFrame> FfprobeFrames(const std::string& file) {
  std::vector<ProbeFrame> frames;
  // Each csv line is read as key flag, comma, time in seconds. Reading stops at the first line
  // that does not parse, such as a time printed as N/A.
  std::istringstream in(
      test::Capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 '" + file + "'"));
  int key = 0;
  double t = 0;
  char comma = 0;
  while (in >> key >> comma >> t) frames.push_back({std::llround(t * 1000000), key == 1});
  return frames;
}

struct ProbeAudioFrame {
  std::int64_t PtsUs;
  int Rate;
};

// Audio frames of the first audio stream as ffprobe sees them; the rate comes
// from each frame's sample count and duration.
std::vector<ProbeAudioFrame> FfprobeAudioFrames(const std::string& file) {
  std::vector<ProbeAudioFrame> frames;
  std::istringstream in(test::Capture("ffprobe -v error -select_streams a:0 -show_entries "
                                      "frame=pts_time,pkt_duration_time,nb_samples -of csv=p=0 '" + file + "'"));
  double t = 0, d = 0;
  int n = 0;
  char comma = 0;
  while (in >> t >> comma >> d >> comma >> n)
    frames.push_back({std::llround(t * 1000000), static_cast<int>(std::lround(n / d))});
  return frames;
}

// Cycles per second of interleaved 16-bit stereo, from the left channel's
// rising swings through zero (with a margin, so that the near-silence of the
// encoder's padding counts none).
double ToneFrequency(const std::vector<std::int16_t>& samples, int rate) {
  // Samples within ±kMargin never change state, so low-level noise counts no crossings.
  constexpr int kMargin = 1000;
  int rises = 0;
  bool low = false;
  std::size_t first = 0, last = 0;
  // Steps by 2 over interleaved L,R pairs, reading the left channel only.
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    if (samples[i] < -kMargin) low = true;
    if (low && samples[i] > kMargin) {
      low = false;
      // The first rise sets first; every rise moves last.
      if (rises++ == 0) first = i;
      last = i;
    }
  }
  // There are rises−1 full cycles between the first and the last rise, and the span in frames is
  // half the index span. For example, 441 rises 100 frames apart at 44100 Hz give 440·44100/44000
  // = 441 Hz. Fewer than two rises give 0.
  return rises < 2 ? 0 : (rises - 1) * rate / ((last - first) / 2.0);
}

// This fixture sets the log level to llInfo and keeps every message that arrives, so informational
// notes such as the resampling ones can be counted by prefix.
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
    // rfind with position 0 is a starts-with test.
    return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> logged;
  TFFDecoder decoder;
};

// Decoding the whole stream must give ffprobe's frames in order, with PTS in microseconds within 1
// and the same key flags. The min clamp keeps an extra decoded frame from indexing past the end;
// the size check then fails.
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
    // The end of the stream is a failed Decode with "stream eof reached."; further calls keep
    // failing the same way.
    EXPECT_EQ(decoder.LastErrMsg(), "stream eof reached.");
    EXPECT_TRUE(decoder.Eof());
    ASSERT_EQ(pts.size(), expected.size()) << name;
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], expected[i].PtsUs, 1) << name << " frame " << i;
    EXPECT_FALSE(decoder.Decode());
    EXPECT_EQ(decoder.LastErrMsg(), "stream eof reached.");

    // Seek(0) clears Eof, and the next frame is the first again, at PTS 0.
    ASSERT_TRUE(decoder.Seek(0));
    EXPECT_FALSE(decoder.Eof());
    ASSERT_TRUE(decoder.Decode());
    EXPECT_EQ(decoder.FrameInfo().PTS, 0);
    // The width is picked by the first letter of the name: 64 for ntsc.mp4 and 320 for
    // video_only.mp4.
    EXPECT_EQ(decoder.FrameInfo().Width, 64 * (name[0] == 'n') + 320 * (name[0] == 'v'));
  }
}

TEST_F(DecodingTest, SeekToTheMiddleLandsOnTheKeyFrameBefore) {
  const std::string file = MediaFile("video_only.mp4");
  const std::vector<ProbeFrame> frames = FfprobeFrames(file);
  // The last key frame at or before 1 s per ffprobe. It must be after 0, so landing on the first
  // frame cannot pass the test.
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
  // DecodeNextKeyFrame moves forward to a later key frame.
  ASSERT_TRUE(decoder.DecodeNextKeyFrame());
  EXPECT_GT(decoder.FrameInfo().PTS, expected);
  EXPECT_TRUE(decoder.FrameInfo().IsKeyFrame);
}

// Frame times relative to the stream's first frame (ffprobe prints them absolute).
std::vector<ProbeFrame> RelativeFrames(const std::string& file) {
  std::vector<ProbeFrame> frames = FfprobeFrames(file);
  // The decoder reports the first frame at 0, so ffprobe's times are shifted to match.
  const std::int64_t first = frames.empty() ? 0 : frames.front().PtsUs;
  for (ProbeFrame& f : frames) f.PtsUs -= first;
  return frames;
}

TEST_F(DecodingTest, PreviousKeyFramesLeadBackToTheFirstOne) {
  // mp4 files: their index makes seeks land on key frames (a transport
  // stream's seeks land on any frame).
  for (const char* name : {"video_only.mp4", "ntsc.mp4"}) {
    const std::vector<ProbeFrame> frames = RelativeFrames(MediaFile(name));
    std::vector<std::int64_t> expected;
    // Walks back from the second-to-last frame, collecting key frames newest first and ending with
    // the one at 0. The last frame is skipped because the decoder is standing on it.
    for (auto f = frames.rbegin() + 1; f != frames.rend(); ++f)
      if (f->Key) expected.push_back(f->PtsUs);
    ASSERT_GE(expected.size(), 3u) << name;
    ASSERT_EQ(expected.back(), 0) << name;

    ASSERT_TRUE(decoder.LoadFile(MediaFile(name)));
    // Draining leaves FrameInfo holding the last decoded frame.
    while (decoder.Decode()) {
    }
    ASSERT_NEAR(decoder.FrameInfo().PTS, frames.back().PtsUs, 1) << name;
    std::vector<std::int64_t> got;
    // The size bound stops a loop that would otherwise keep succeeding.
    while (decoder.DecodePreviousKeyFrame() && got.size() <= expected.size()) {
      EXPECT_TRUE(decoder.FrameInfo().IsKeyFrame);
      got.push_back(decoder.FrameInfo().PTS);
    }
    ASSERT_EQ(got.size(), expected.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1) << name << " step " << i;
    // On the first key frame there is nothing earlier: a failure that names
    // itself, and the first frame stays current.
    EXPECT_EQ(decoder.LastErrMsg(), "Could not seek to the previous key-frame. ") << name;
    EXPECT_TRUE(decoder.FrameInfo().Ready);
    EXPECT_EQ(decoder.FrameInfo().PTS, 0);
  }
}

TEST_F(DecodingTest, PreviousFrameStepsBackOneFrameAtATime) {
  // Stepping back one frame at a time from the last frame visits every earlier frame. This
  // includes aav.ts, whose seeks may land on any frame.
  for (const char* name : {"video_only.mp4", "ntsc.mp4", "aav.ts"}) {
    const std::vector<ProbeFrame> frames = RelativeFrames(MediaFile(name));
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(decoder.LoadFile(MediaFile(name)));
    while (decoder.Decode()) {
    }
    std::vector<std::int64_t> got;
    while (decoder.DecodePreviousFrame() && got.size() < frames.size()) got.push_back(decoder.FrameInfo().PTS);
    // With n frames there are n−1 successful steps; the one after that fails with the key-frame
    // message.
    ASSERT_EQ(got.size(), frames.size() - 1) << name;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], frames[frames.size() - 2 - i].PtsUs, 1) << name << " step " << i;
    EXPECT_EQ(decoder.LastErrMsg(), "Could not seek to the previous key-frame. ") << name;
    EXPECT_EQ(decoder.FrameInfo().PTS, 0);
  }
}

TEST_F(DecodingTest, ByteSeeksTakeTheOffsetAsItIs) {
  // A transport stream whose video starts 1.4 s in: a start time added to a
  // byte offset would land far from it.
  ASSERT_TRUE(decoder.LoadFile(MediaFile("aav.ts")));
  std::vector<TFrameInfo> frames;
  while (decoder.Decode()) frames.push_back(decoder.FrameInfo());
  ASSERT_GT(decoder.GetVideoStreamInfos(-1).StartTime, 100000);
  // The first key frame after the first frame, so there are two different targets.
  const auto key = std::find_if(frames.begin() + 1, frames.end(), [](const TFrameInfo& f) { return f.IsKeyFrame; });
  ASSERT_NE(key, frames.end());

  for (const TFrameInfo& target : {*key, frames.front()}) {
    // Seeking by byte to a frame's recorded Position and decoding returns that same frame.
    // Afterwards Position() is past it, because packets have been read.
    ASSERT_TRUE(decoder.Seek(target.Position, sfByte)) << decoder.LastErrMsg();
    ASSERT_TRUE(decoder.Decode());
    EXPECT_EQ(decoder.FrameInfo().Position, target.Position);
    EXPECT_EQ(decoder.FrameInfo().PTS, target.PTS);
    EXPECT_GT(decoder.Position(), target.Position);
  }

  // mp4 offers no byte seeks.
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_only.mp4")));
  ASSERT_TRUE(decoder.Decode());
  EXPECT_FALSE(decoder.Seek(1000, sfByte));
  EXPECT_EQ(decoder.LastErrMsg(), "could not seek to position 1000 bytes");
}

TEST_F(DecodingTest, ReadStallEndsWithTheTimeOut) {
  QV_SKIP_ON_WINDOWS(test::kMakesFifo);
  // A file that is followed as it grows, but never grows; a named pipe that
  // nobody writes to; one whose writer never writes; one whose writer stops
  // after 2000 bytes of an MP3, enough to guess the format but not to read
  // the stream: every read waits.
  const std::string dir = test::ScratchDir("read_stall");
  // Kinds 1 and 2 both use the same pipe path.
  const std::string growing = dir + "/growing.ts", fifo = dir + "/pipe.ts", stalled = dir + "/stalled.mp3";
  test::WriteFile(growing, "");
  for (const int kind : {0, 1, 2, 3}) {
    SCOPED_TRACE(kind);
    const std::string file = kind == 0 ? growing : kind == 3 ? stalled : fifo;
    std::optional<test::TFifo> pipe;
    if (kind == 1 || kind == 2) pipe.emplace(fifo, kind == 2);
    // Only the first 2000 bytes of audio.mp3 go to the stalled writer.
    if (kind == 3) pipe.emplace(stalled, true, test::ReadFileBytes(MediaFile("audio.mp3")).substr(0, 2000));
    logged.clear();
    test::EndProcessAfter(60);  // a hang ends the test process instead of the whole run
    // A 300 ms timeout, set again before each load.
    decoder.SetReadTimeout(300);
    if (kind == 0) {
      // Options last for one load only, so follow is set in the iteration that needs it.
      ASSERT_TRUE(decoder.opt_default("follow", "1"));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decoder.LoadFile(file));
    const auto waited = std::chrono::steady_clock::now() - start;
    test::EndProcessAfter(0);
    // The timeout is reported with the url prefix and logged exactly once.
    EXPECT_EQ(decoder.LastErrMsg(), file + ": connecting/reading timeout");
    EXPECT_EQ(CountLogged("connecting/reading timeout"), 1);
    // The wait is at least the timeout and well short of 10 s.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
}

TEST_F(DecodingTest, StillImageDecodesOnceAndRefusesToSeek) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("watermark.png"), "image2"));
  // A bitmap before any Decode is refused. The temporary from make_unique is freed at the end of
  // this statement.
  EXPECT_FALSE(decoder.CopyToBitmap(*std::make_unique<TBitmap>()));
  EXPECT_EQ(decoder.LastErrMsg(), "picture not ready, please decode first");
  ASSERT_TRUE(decoder.Decode());
  ASSERT_TRUE(decoder.Decode());
  // image2 refuses seeking with its own message, even back to 0.
  EXPECT_FALSE(decoder.Seek(0));
  EXPECT_EQ(decoder.LastErrMsg(), "\"image2\" format cannot to be seeked.");
  TBitmap bmp;
  ASSERT_TRUE(decoder.CopyToBitmap(bmp));
  ASSERT_EQ(bmp.Width(), 40);
  ASSERT_EQ(bmp.Height(), 20);
  // Row 10, column 20 of a 24-bit picture is 3·20 bytes into the scan line.
  const std::uint8_t* px = bmp.ScanLine(10) + 3 * 20;  // red: bytes B, G, R
  EXPECT_LE(px[0], 2);
  EXPECT_LE(px[1], 2);
  EXPECT_GE(px[2], 250);
  EXPECT_EQ(decoder.GetBitmapPtr()->bmWidth, 40);
}

// A context taken from another decoder can be examined but not decoded: Decode throws and sets the
// read-only message.
TEST_F(DecodingTest, OutsideHandleCannotBeDecoded) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_only.mp4")));
  AVFormatContext* ctx = decoder.FileHandle();
  TFFDecoder other;
  other.SetFileHandle(ctx);
  EXPECT_THROW(other.Decode(), std::runtime_error);
  EXPECT_EQ(other.LastErrMsg(), "file cannot be seeked, handle is readonly.");
  // Detaches the borrowed context before `other` is destroyed; `decoder` still holds it.
  other.SetFileHandle(nullptr);
}

// Rows of a plane of the current picture.
std::vector<std::vector<int>> PlaneRows(const TFrameInfo& f, int plane, int w, int h) {
  // Rows are read using linesize as the stride, since a plane's linesize can be wider than its
  // visible width.
  std::vector<std::vector<int>> rows(h, std::vector<int>(w));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) rows[y][x] = f.Picture.data[plane][y * f.Picture.linesize[plane] + x];
  return rows;
}

// The first frame is decoded without deinterlacing to record the comb. After SetDeinterlace, even
// rows stay as they were and every row ends near 40. In 4:2:0 the chroma plane is 32×24, half of
// 64×48.
TEST_F(DecodingTest, DeinterlacingKeepsTheTopFieldAndSmoothsTheComb) {
  // Luma rows alternate 40 (even) and 200 (odd); chroma is flat grey.
  ASSERT_TRUE(decoder.LoadFile(MediaFile("comb.nut")));
  ASSERT_TRUE(decoder.Decode());
  ASSERT_EQ(decoder.FrameInfo().PixFmt, AV_PIX_FMT_YUV420P);
  const std::vector<std::vector<int>> combed = PlaneRows(decoder.FrameInfo(), 0, 64, 48);
  ASSERT_EQ(combed[0][5], 40);
  ASSERT_EQ(combed[1][5], 200);

  decoder.SetDeinterlace(true);
  ASSERT_TRUE(decoder.Decode());
  EXPECT_TRUE(decoder.Deinterlace());
  const std::vector<std::vector<int>> luma = PlaneRows(decoder.FrameInfo(), 0, 64, 48);
  for (int y = 0; y < 48; ++y) {
    if (y % 2 == 0) {
      EXPECT_EQ(luma[y], combed[y]) << "top field row " << y;
    }
    for (int x = 0; x < 64; ++x) ASSERT_NEAR(luma[y][x], 40, 2) << "row " << y << " column " << x;
  }
  for (const std::vector<int>& row : PlaneRows(decoder.FrameInfo(), 1, 32, 24))
    EXPECT_EQ(row, std::vector<int>(32, 128));
  EXPECT_EQ(CountLogged("deinterlacing failed."), 0);

  // Packed RGB is left as it is, and deinterlacing turns itself off.
  ASSERT_TRUE(decoder.LoadFile(MediaFile("watermark.png"), "image2"));
  decoder.SetDeinterlace(true);
  ASSERT_TRUE(decoder.Decode());
  EXPECT_EQ(CountLogged("deinterlacing failed."), 1);
  EXPECT_FALSE(decoder.Deinterlace());
  EXPECT_EQ(decoder.FrameInfo().PixFmt, AV_PIX_FMT_RGB24);
  EXPECT_TRUE(decoder.FrameInfo().Ready);  // the decoded picture is used unchanged
}

// 48 kHz stereo comes out as 44100 Hz, 16-bit stereo: 44100·2·2 = 176400 bytes per second. Half a
// second is 88200 bytes, with a tolerance of 3528, and the resampling note is logged once.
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
  // 88200 bytes is 0.5 s of 44.1 kHz, 16-bit stereo.
  ASSERT_EQ(expected.size(), 88200u);
  ASSERT_TRUE(decoder.LoadFile(MediaFile("stereo44.wav")));
  std::vector<int> counts;
  std::string got;
  std::uint8_t buf[1000];
  // With a null buffer, ReadAudio reports 1000 without consuming bytes. The pieces after it still
  // start at the first sample, which is why got can equal expected.
  EXPECT_EQ(decoder.ReadAudio(nullptr, 1000), 1000);
  for (int i = 0; i < 6; ++i) {
    const int n = decoder.ReadAudio(buf, 1000);
    counts.push_back(n);
    got.append(reinterpret_cast<char*>(buf), n);
  }
  // A piece never crosses a block: a 4096-byte block gives 4·1000 + 96, and the sixth read starts
  // the next block.
  EXPECT_EQ(counts, (std::vector<int>{1000, 1000, 1000, 1000, 96, 1000}));
  EXPECT_EQ(decoder.WaveInfo().Size, 4096);
  int n;
  while ((n = decoder.ReadAudio(buf, 1000)) > 0) got.append(reinterpret_cast<char*>(buf), n);
  // After the last sample, ReadAudio returns -1.
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(got == expected) << got.size();
  // The input already has the output layout, so no resampler is built.
  EXPECT_EQ(CountLogged("need resample"), 0);
}

TEST_F(DecodingTest, RateChangeMidStreamBuildsANewResampler) {
  const std::string file = MediaFile("ratechange.mp3");
  const std::vector<ProbeAudioFrame> expected = FfprobeAudioFrames(file);
  std::set<int> rates;
  for (const ProbeAudioFrame& f : expected) rates.insert(f.Rate);
  // The rates come from ffprobe's per-frame sample counts, so the fixture is known to switch
  // between 32 kHz and 48 kHz.
  ASSERT_EQ(rates, (std::set<int>{32000, 48000})) << "the fixture must change its rate as decoded";

  ASSERT_TRUE(decoder.LoadFile(file));
  std::vector<std::int64_t> pts;
  std::vector<std::int16_t> before, after;  // output of the first and the second resampler
  while (decoder.DecodeAudio()) {
    const TWaveInfo& w = decoder.WaveInfo();
    ASSERT_EQ(w.SampleRate, 44100);
    ASSERT_EQ(w.Channels, 2);
    pts.push_back(w.PTS);
    // The log is read while decoding, so the output is split at the block where the decoder
    // reported the rate change.
    std::vector<std::int16_t>& out = CountLogged("Audio stream #0 frame changed") == 0 ? before : after;
    const std::size_t at = out.size();
    // Size is in bytes; each 16-bit sample takes 2 of them.
    out.resize(at + w.Size / 2);
    std::memcpy(out.data() + at, w.Buffer, w.Size);
  }
  EXPECT_EQ(decoder.LastErrMsg(), "stream eof reached.");

  EXPECT_EQ(CountLogged("Audio stream #0 frame changed from rate:32000 fmt:fltp ch:1 to rate:48000 fmt:fltp ch:1"), 1);
  EXPECT_EQ(CountLogged("Audio stream #0 frame changed"), 1);
  EXPECT_EQ(CountLogged("need resample 1 channels @ 32000 Hz to 2 channels @ 44100 Hz"), 1);
  EXPECT_EQ(CountLogged("need resample 1 channels @ 48000 Hz to 2 channels @ 44100 Hz"), 1);
  // One block per mp3 frame, stamped as ffprobe stamps the frames.
  ASSERT_EQ(pts.size(), expected.size());
  for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], expected[i].PtsUs, 1) << "block " << i;
  // Both halves stay a 440 Hz tone; a resampler kept for 32 kHz would raise the second to 660 Hz.
  ASSERT_GT(before.size(), 2u * 44100 / 4);
  ASSERT_GT(after.size(), 2u * 44100 / 4);
  EXPECT_NEAR(ToneFrequency(before, 44100), 440, 5);
  EXPECT_NEAR(ToneFrequency(after, 44100), 440, 5);
}

}  // namespace
}  // namespace qv
