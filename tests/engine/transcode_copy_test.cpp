// Stream-copy jobs end to end: real inputs, the real libraries, the output
// checked by our own reader and by ffprobe.
#include <algorithm>
#include <fstream>
#include <functional>

#include "MediaCheckSupport.h"
#include "TranscodeTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;
using test::TInputSpec;
using test::TMediaSummary;

// What one output stream must hold: its ffprobe layout, how many packets and
// how long (seconds, within one of its frames).
struct TExpected {
  std::string layout;  // "type:codec"
  int packets;
  double seconds;
};

struct TCopyCase {
  const char* name;
  std::vector<TInputSpec> inputs;
  std::string options;
  std::string out;
  // Built from the inputs as our reader sees them.
  std::function<std::vector<TExpected>(const std::vector<TMediaSummary>&)> expected;
};

// Packets of input stream s whose time (µs) passes keep, and their span.
TExpected Select(const TMediaSummary& in, std::size_t s, const std::string& layout,
                 const std::function<bool(const test::TPacketInfo&)>& keep) {
  TExpected e{layout, 0, 0};
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const test::TPacketInfo& p : in.packets[s]) {
    if (!keep(p)) continue;
    ++e.packets;
    lo = std::min(lo, p.pts_us);
    hi = std::max(hi, p.pts_us + p.dur_us);
  }
  e.seconds = e.packets ? static_cast<double>(hi - lo) / 1e6 : 0;
  return e;
}
const auto kAll = [](const test::TPacketInfo&) { return true; };

// The first key frame at or after t (µs) in stream s.
std::int64_t FirstKeyFrom(const TMediaSummary& in, std::size_t s, std::int64_t t) {
  for (const test::TPacketInfo& p : in.packets[s])
    if (p.key && p.pts_us >= t) return p.pts_us;
  return INT64_MAX;
}
// The last key frame at or before t.
std::int64_t LastKeyUpTo(const TMediaSummary& in, std::size_t s, std::int64_t t) {
  std::int64_t best = 0;
  for (const test::TPacketInfo& p : in.packets[s])
    if (p.key && p.pts_us <= t) best = p.pts_us;
  return best;
}

void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.name; }

std::vector<TCopyCase> CopyCases() {
  const std::string va = MediaFile("video_audio.mp4");
  const std::string two = MediaFile("two_audio.mkv");
  return {
      {"Mp4ToMkv", {{"", va}}, "-c copy", "out.mkv",
       [](const auto& in) {
         return std::vector<TExpected>{Select(in[0], 0, "video:mpeg4", kAll), Select(in[0], 1, "audio:aac", kAll)};
       }},
      {"MkvToMp4WithMap", {{"", two}}, "-map 0:0 -map 0:2 -c copy", "out.mp4",
       [](const auto& in) {
         return std::vector<TExpected>{Select(in[0], 0, "video:mpeg4", kAll), Select(in[0], 2, "audio:aac", kAll)};
       }},
      {"MapOneAudio", {{"", two}}, "-map 0:1 -c copy", "out.mka",
       [](const auto& in) { return std::vector<TExpected>{Select(in[0], 1, "audio:aac", kAll)}; }},
      {"AudioOnly", {{"", MediaFile("audio.mp3")}}, "-c copy", "out.mka",
       [](const auto& in) { return std::vector<TExpected>{Select(in[0], 0, "audio:mp3", kAll)}; }},
      {"DurationLimit", {{"", va}}, "-c copy -t 1", "out.mkv",
       [](const auto& in) {
         const auto before1s = [](const test::TPacketInfo& p) { return p.dts_us < 1000000; };
         return std::vector<TExpected>{Select(in[0], 0, "video:mpeg4", before1s),
                                       Select(in[0], 1, "audio:aac", before1s)};
       }},
      {"InputSeek", {{"-ss 1", va}}, "-c copy -an", "out.mkv",
       [](const auto& in) {
         // The seek lands on the key frame before the target; the copy keeps it.
         const std::int64_t key = LastKeyUpTo(in[0], 0, 1000000);
         return std::vector<TExpected>{
             Select(in[0], 0, "video:mpeg4", [key](const test::TPacketInfo& p) { return p.pts_us >= key; })};
       }},
      {"Subtitles", {{"", MediaFile("with_subtitles.mkv")}}, "-map 0 -c copy", "out.mkv",
       [](const auto& in) {
         return std::vector<TExpected>{Select(in[0], 0, "video:mpeg4", kAll), Select(in[0], 1, "subtitle:subrip", kAll)};
       }},
      {"NonKeyFrameStartDropped", {{"", MediaFile("nonkey_start.mkv")}}, "-c copy", "out.mkv",
       [](const auto& in) {
         const std::int64_t key = FirstKeyFrom(in[0], 0, 0);
         return std::vector<TExpected>{
             Select(in[0], 0, "video:mpeg4", [key](const test::TPacketInfo& p) { return p.pts_us >= key; })};
       }},
      {"NonKeyFrameStartKept", {{"", MediaFile("nonkey_start.mkv")}}, "-c copy -copyinkf", "out.mkv",
       [](const auto& in) { return std::vector<TExpected>{Select(in[0], 0, "video:mpeg4", kAll)}; }},
  };
}

class TranscodeCopyTest : public test::EngineTest, public ::testing::WithParamInterface<TCopyCase> {};

TEST_P(TranscodeCopyTest, WritesTheExpectedStreams) {
  const TCopyCase& c = GetParam();
  test::TTempDir dir;
  const std::string out = dir / c.out;
  std::vector<TMediaSummary> inputs;
  for (const TInputSpec& in : c.inputs) inputs.push_back(test::ReadMedia(in.file));
  const std::vector<TExpected> expected = c.expected(inputs);

  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, c.inputs, c.options, out), "");
    e.StartConvert(false);
    EXPECT_TRUE(e.Finished()) << e.FatalMessage() << "\n" << LogDump();
    EXPECT_FALSE(e.FatalException());
    EXPECT_TRUE(e.Terminated());
  }

  const TMediaSummary got = test::ReadMedia(out);
  ASSERT_TRUE(got.opened);
  const std::vector<std::string> probed = test::ProbeStreams(out);
  ASSERT_EQ(got.streams.size(), expected.size());
  ASSERT_EQ(probed.size(), expected.size());
  for (std::size_t s = 0; s < expected.size(); ++s) {
    EXPECT_EQ(got.streams[s], expected[s].layout) << s;
    EXPECT_EQ(got.packets[s].size(), static_cast<std::size_t>(expected[s].packets)) << s;
    EXPECT_EQ(probed[s], expected[s].layout + ":" + std::to_string(expected[s].packets)) << s;
    // Within one frame of the source span.
    std::int64_t frame = 1;
    for (const test::TPacketInfo& p : got.packets[s]) frame = std::max(frame, p.dur_us);
    EXPECT_NEAR(got.Seconds(s), expected[s].seconds, static_cast<double>(frame) / 1e6) << s;
    // Decoding times strictly increase.
    for (std::size_t k = 1; k < got.packets[s].size(); ++k)
      EXPECT_LT(got.packets[s][k - 1].dts_us, got.packets[s][k].dts_us) << s << " " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, TranscodeCopyTest, ::testing::ValuesIn(CopyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class TranscodeTest : public test::EngineTest {};

TEST_F(TranscodeTest, FramesLimitEndsTheWholeOutput) {
  test::TTempDir dir;
  const std::string out = dir / "out.mkv";
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy -frames:v 10", out), "");
  e.StartConvert(false);
  EXPECT_TRUE(e.Finished()) << e.FatalMessage();
  const TMediaSummary got = test::ReadMedia(out);
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.packets[0].size(), 10u);
  // The audio stops with the video: well before the input's two seconds.
  EXPECT_LT(got.Seconds(1), 0.8);
  EXPECT_GT(got.Seconds(1), 0.2);
}

TEST_F(TranscodeTest, ShortestEndsWithTheFirstInput) {
  const std::string video = MediaFile("video_only.mp4");
  const std::string audio = MediaFile("stereo44.wav");  // half a second
  for (const bool shortest : {false, true}) {
    test::TTempDir dir;
    const std::string out = dir / (shortest ? "short.mkv" : "long.mkv");
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", video}, {"", audio}}, std::string("-map 0:0 -map 1:0 -c copy") + (shortest ? " -shortest" : ""), out), "");
    e.StartConvert(false);
    EXPECT_TRUE(e.Finished()) << e.FatalMessage();
    const TMediaSummary got = test::ReadMedia(out);
    ASSERT_EQ(got.packets.size(), 2u);
    if (shortest) {
      EXPECT_NEAR(got.Seconds(0), 0.5, 0.1);
    } else {
      EXPECT_EQ(got.packets[0].size(), 50u);
    }
    EXPECT_NEAR(got.Seconds(1), 0.5, 0.05);
  }
}

// A bitstream filter may hold packets back (pcm_rechunk gathers samples
// into packets of 1024, padding the last): what it holds at the end must
// still reach the file, and a chain gives it up level by level, so the later
// filters see what the earlier ones let go.
TEST_F(TranscodeTest, BitstreamFiltersGiveUpWhatTheyHoldAtTheEnd) {
  // stereo44.wav: 22050 samples at 44.1 kHz, 21 packets and 546 samples.
  for (const char* options : {"-c:a copy -bsf:a pcm_rechunk", "-c:a pcm_s16le -bsf:a pcm_rechunk",
                              "-c:a copy -bsf:a pcm_rechunk,pcm_rechunk"}) {
    SCOPED_TRACE(options);
    test::TTempDir dir;
    const std::string out = dir / "out.mkv";
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("stereo44.wav")}}, options, out), "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished()) << e.FatalMessage();
    const TMediaSummary got = test::ReadMedia(out);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0].size(), 22u);
    EXPECT_NEAR(got.Seconds(0), 22 * 1024 / 44100.0, 0.002);
  }
}

// A transport stream whose times jump (two recordings back to back): the
// reader closes the jump, so the copy plays on without a gap; -copyts keeps
// the times as they are.
TEST_F(TranscodeTest, ATimeJumpInATransportStreamIsClosedUnlessTimesAreKept) {
  test::TTempDir dir;
  const std::string in = test::MediaFile("ts_jump.ts");
  for (const bool keep : {false, true}) {
    const std::string out = dir / (keep ? "kept.mkv" : "closed.mkv");
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{keep ? "-copyts" : "", in}}, "-map 0 -c copy", out), "");
    e.StartConvert(false);
    EXPECT_TRUE(e.Finished()) << e.FatalMessage();
    const TMediaSummary got = test::ReadMedia(out);
    ASSERT_EQ(got.packets.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
      EXPECT_NEAR(got.Seconds(s), keep ? 91.0 : 2.0, 0.2) << keep << " " << s;
      std::int64_t gap = 0;
      for (std::size_t k = 1; k < got.packets[s].size(); ++k) {
        EXPECT_LT(got.packets[s][k - 1].dts_us, got.packets[s][k].dts_us) << s << " " << k;
        gap = std::max(gap, got.packets[s][k].dts_us - got.packets[s][k - 1].dts_us);
      }
      EXPECT_EQ(gap > 80000000, keep) << s << " widest step " << gap;
    }
  }
}

// Set-up failures end the job with their own text and leave no file behind.
struct TInitFailure {
  const char* name;
  std::string inputOptions;
  std::string outputOptions;
  std::string out;
  std::string message;
  std::string logged;  // the detailed line logged at error level, "" when none
};

void PrintTo(const TInitFailure& c, std::ostream* os) { *os << c.name; }

// A muxer whose default audio codec has no encoder in the media libraries at hand.
#ifdef _WIN32
constexpr const char* kNoEncoderOutput = "out.asf";
constexpr const char* kNoEncoderCodec = "wmav2";
#else
constexpr const char* kNoEncoderOutput = "out.amr";
constexpr const char* kNoEncoderCodec = "amr_nb";
#endif

class TranscodeInitFailureTest : public test::EngineTest, public ::testing::WithParamInterface<TInitFailure> {};

TEST_P(TranscodeInitFailureTest, FailsWithItsText) {
  const TInitFailure& c = GetParam();
  test::TTempDir dir;
  const std::string out = dir / c.out;
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{c.inputOptions, MediaFile("video_audio.mp4")}}, c.outputOptions, out), "");
  bool terminated = false;
  e.SetOnTerminate([&](TCustomFFmpeg&) { terminated = true; });
  e.StartConvert(false);
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(e.Finished());
  EXPECT_TRUE(e.FatalException());
  EXPECT_EQ(e.FatalMessage(), c.message) << LogDump();
  if (!c.logged.empty()) {
    EXPECT_TRUE(Logged(TLogLevel::llError, c.logged)) << LogDump();
  }
  // The output stayed empty and is gone.
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, TranscodeInitFailureTest,
    ::testing::Values(
        TInitFailure{"NoStreams", "", "-vn -an", "out.mkv", "Output file #0 does not contain any stream",
                     "Output file #0 does not contain any stream"},
        TInitFailure{"CopyWithVolume", "", "-c copy -vol 512", "out.mkv",
                     "-acodec copy and -vol are incompatible (frames are not decoded)", ""},
        // The muxer's default audio codec has no encoder in this build.
        TInitFailure{"UnknownEncoder", "", "-vn", kNoEncoderOutput, "transcode_init() error: Invalid argument / Invalid data found when processing input",
                     std::string("Encoder (codec ") + kNoEncoderCodec + ") not found for output stream #0:0 (Audio)"},
        TInitFailure{"ExperimentalEncoder", "", "-vn", "out.dts",
                     "encoder \"dca\" is experimental and might produce bad results.\r\n"
                     "Add \"-strict experimental\" if you want to use it.",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Joins in twice, one after the other, into out with options; false when the
// job did not finish.
bool JoinTwice(const std::string& in, const std::string& options, const std::string& out) {
  test::TTestEngine e;
  if (e.OpenInputFile(nullptr, in) < 0 || e.OpenInputFile(nullptr, in) < 0) return false;
  e.ParseOptions(options);
  if (e.OpenOutputFile(out, true) < 0 || e.PrepareJoin() != 0) return false;
  e.StartConvert(false);
  return e.Finished();
}

TEST_F(TranscodeTest, JoinLaysTheInputsEndToEnd) {
  test::TTempDir dir;
  const std::string out = dir / "joined.mkv";
  const std::string in = MediaFile("video_audio.mp4");
  ASSERT_TRUE(JoinTwice(in, "-c copy", out));
  const TMediaSummary once = test::ReadMedia(in), got = test::ReadMedia(out);
  ASSERT_EQ(got.packets.size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(got.packets[s].size(), 2 * once.packets[s].size()) << s;
    EXPECT_NEAR(got.Seconds(s), 2 * once.Seconds(s), 0.05) << s;
    for (std::size_t k = 1; k < got.packets[s].size(); ++k)
      EXPECT_LT(got.packets[s][k - 1].dts_us, got.packets[s][k].dts_us) << s << " " << k;
  }
}

// Each joined input's filters give up what they hold when it ends, before
// the next input's packets: the tail of the first stays in its place.
TEST_F(TranscodeTest, JoinFlushesEachInputsBitstreamFiltersAtItsEnd) {
  test::TTempDir dir;
  const std::string out = dir / "joined.mkv";
  ASSERT_TRUE(JoinTwice(MediaFile("stereo44.wav"), "-c:a copy -bsf:a pcm_rechunk", out)) << LogDump();
  const TMediaSummary got = test::ReadMedia(out);
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.packets[0].size(), 44u);  // 21 whole packets and a padded one, twice
  for (std::size_t k = 1; k < got.packets[0].size(); ++k)
    EXPECT_LT(got.packets[0][k - 1].dts_us, got.packets[0][k].dts_us) << k;
}

// The further inputs go through the first group's encoders: every picture
// and sound of the joined file is encoded, none copied as it came.
TEST_F(TranscodeTest, JoinEncodesEveryInput) {
  test::TTempDir dir;
  const std::string out = dir / "joined.mkv";
  const std::string in = MediaFile("video_audio.mp4");
  ASSERT_TRUE(JoinTwice(in, "-c:v mpeg4 -c:a mp2", out));
  const TMediaSummary once = test::ReadMedia(in), got = test::ReadMedia(out);
  ASSERT_EQ(got.streams, (std::vector<std::string>{"video:mpeg4", "audio:mp2"}));
  for (std::size_t s = 0; s < 2; ++s) EXPECT_NEAR(got.Seconds(s), 2 * once.Seconds(s), 0.1) << s;
  EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
  // Each input's pictures, once each.
  const auto pictures = [](const std::string& path) {
    const std::vector<std::string> frames = test::StreamFrames(path);
    return frames.empty() ? 0 : std::count(frames[0].begin(), frames[0].end(), '\n');
  };
  EXPECT_EQ(pictures(out), 2 * pictures(in));
}

}  // namespace
}  // namespace qv
