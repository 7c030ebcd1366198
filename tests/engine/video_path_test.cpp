// Re-encoding pictures: frame size, filter chains, aspect, frame-rate
// synchronisation, frame limits, hook plug-ins and hook events. Jobs run in
// process; outputs are checked with ffprobe and ffmpeg as black boxes.
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using test::MediaFile;
namespace fs = std::filesystem;

class VideoPathTest : public test::EngineTest {
 protected:
  // Runs one job; "" when it finished, else the failure text.
  std::string Run(test::TTestEngine& e, const std::string& in, const std::string& options, const std::string& out) {
    const std::string built = test::BuildJob(e, {{"", in}}, options, out);
    if (!built.empty()) return built;
    e.StartConvert(false);
    return e.Finished() ? "" : e.FatalMessage() + "\n" + LogDump();
  }
  int Count(TLogLevel level, const std::string& text) const {
    int n = 0;
    for (const auto& l : FLines) n += l.level == level && l.text == text;
    return n;
  }
  test::TTempDir dir;
};

struct TSizeCase {
  const char* name;
  std::string options;
  int width, height;
  const char* sar;  // expected sample aspect ratio; nullptr: not checked
  const char* dar;
};

TEST_F(VideoPathTest, FrameSizeFilterChainsAndAspect) {
  const TSizeCase cases[] = {
      {"scaled", "-s 160x120", 160, 120, nullptr, nullptr},
      {"same size", "-s 320x240", 320, 240, "1:1", "4:3"},
      {"rotated", "-vf transpose=1", 240, 320, nullptr, nullptr},
      // Labels, spaces and a chain of two filters; the size option scales first.
      {"labelled chain", "-vf \"[in] scale=160:120 [a]; [a] transpose=2 [out]\"", 120, 160, nullptr, nullptr},
      {"scaled then rotated", "-s 160x120 -vf transpose=1", 120, 160, nullptr, nullptr},
      {"aspect", "-aspect 16:9", 320, 240, "4:3", "16:9"},
  };
  for (const TSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTestEngine e;
    const std::string out = dir / "out.mkv";
    ASSERT_EQ(Run(e, MediaFile("video_only.mp4"), "-c:v mpeg4 -q:v 3 " + c.options, out), "");
    const auto s = test::ProbeStream(out, "v:0", "width,height,r_frame_rate,sample_aspect_ratio,display_aspect_ratio");
    EXPECT_EQ(s.at("width"), std::to_string(c.width));
    EXPECT_EQ(s.at("height"), std::to_string(c.height));
    EXPECT_EQ(s.at("r_frame_rate"), "25/1");
    if (c.sar != nullptr) {
      EXPECT_EQ(s.at("sample_aspect_ratio"), c.sar);
      EXPECT_EQ(s.at("display_aspect_ratio"), c.dar);
    }
    EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 2.0, 0.05);
  }
}

// The JPEG encoder takes full-range pictures at the usual strictness: a
// limited-range source is converted, not refused.
TEST_F(VideoPathTest, JpegPicturesGetAFormatTheEncoderTakes) {
  test::TTestEngine e;
  const std::string out = dir / "out.mov";
  ASSERT_EQ(Run(e, MediaFile("video_only.mp4"), "-c:v mjpeg", out), "");
  EXPECT_TRUE(Logged(TLogLevel::llWarning,
                     "Incompatible pixel format \"yuv420p\" for codec \"mjpeg\", auto-selecting format \"yuvj420p\""))
      << LogDump();
  EXPECT_EQ(test::ProbeStream(out, "v:0", "codec_name,pix_fmt"),
            (std::map<std::string, std::string>{{"codec_name", "mjpeg"}, {"pix_fmt", "yuvj420p"}}));
  EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 2.0, 0.05);
}

TEST_F(VideoPathTest, RotationTurnsThePicture) {
  // testsrc2's top-left corner differs from its bottom-left one; after a
  // clockwise turn the old bottom-left corner is the new top-left one.
  test::TTestEngine e;
  const std::string out = dir / "turned.nut";
  ASSERT_EQ(Run(e, MediaFile("video_only.mp4"), "-c:v rawvideo -pix_fmt rgb24 -vf transpose=1", out), "");
  const test::TRgbPicture in = test::DecodedPicture(MediaFile("video_only.mp4"), 320, 240);
  const test::TRgbPicture got = test::DecodedPicture(out, 240, 320);
  ASSERT_EQ(got.pixels.size(), 240u * 320 * 3);
  const auto want = in.Mean(0, 240 - 16, 16, 16);
  const auto have = got.Mean(0, 0, 16, 16);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(have[c], want[c], 12) << c;
}

struct TSyncCase {
  const char* name;
  std::string options;
  int frames, dups, drops;
};

TEST_F(VideoPathTest, SyncDuplicatesAndDropsOnUnevenInput) {
  // uneven.mkv: 20 pictures at 0..360 ms (40 ms steps), 560..600 ms (10 ms
  // steps) and 640..800 ms, declared 25 fps. At 25 fps the 200 ms gap needs
  // four more pictures; the bunch of five fits only in fewer slots.
  const TSyncCase cases[] = {
      {"constant", "-vsync 1", 23, 4, 1},
      {"variable", "-vsync 2", 18, 0, 2},
      // Duplication never goes past the frame limit (the counters still
      // count what the clock asked for, so they are not checked here).
      {"limited", "-vsync 1 -frames:v 12", 12, -1, -1},
  };
  for (const TSyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    FLines.clear();
    test::TTestEngine e;
    const std::string out = dir / "sync.avi";
    ASSERT_EQ(Run(e, MediaFile("uneven.mkv"), c.options + " -r 25 -c:v mpeg4", out), "");
    EXPECT_EQ(test::ProbeStreams(out), std::vector<std::string>{"video:mpeg4:" + std::to_string(c.frames)});
    int dupLines = 0;
    for (const auto& l : FLines)
      if (l.level == TLogLevel::llVerbose && l.text.starts_with("*** ") && l.text.ends_with(" dup!"))
        dupLines += std::stoi(l.text.substr(4));
    if (c.dups < 0) continue;
    EXPECT_EQ(dupLines, c.dups) << LogDump();
    EXPECT_EQ(Count(TLogLevel::llVerbose, "*** drop!"), c.drops);
  }
}

// A field of an AVI header: the 32-bit value at offset bytes after the tag
// (the tag, then its size, then the fields).
struct TAviField {
  const char* tag;  // "avih", or "strh": the first stream header, the picture stream's
  std::size_t offset;
  std::uint32_t value;
};

// An AVI of small pictures at 25 fps made by ffmpeg, with header fields
// replaced; "" when it could not be made.
std::string PatchedAvi(const test::TTempDir& dir, const std::vector<TAviField>& fields, int pictures = 76) {
  const std::string path = dir / "patched.avi";
  if (test::ShellRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v " +
                     std::to_string(pictures) + " -c:v mpeg4 '" + path + "'")
          .ExitCode != 0)
    return "";
  std::string bytes = test::ReadFileText(path);
  for (const TAviField& f : fields) {
    const std::string tag = f.tag;
    const std::size_t at = tag == "avih" ? bytes.find("avih") : bytes.find("strh");
    if (at == std::string::npos || (tag != "avih" && bytes.compare(at + 8, 4, "vids") != 0)) return "";
    std::memcpy(&bytes[at + f.offset], &f.value, 4);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// strh: tag, size, fccType, fccHandler, dwFlags, wPriority, wLanguage,
// dwInitialFrames, dwScale, dwRate, dwStart, dwLength.
constexpr std::size_t kStrhScale = 28, kStrhLength = 40;
// avih: tag, size, dwMicroSecPerFrame, dwMaxBytesPerSec, dwPaddingGranularity,
// dwFlags, dwTotalFrames.
constexpr std::size_t kAvihMicroSecPerFrame = 8, kAvihTotalFrames = 24;

struct TBrokenHeaderCase {
  const char* name;
  std::vector<TAviField> fields;
  const char* refusal;  // the failure text; nullptr: the pictures are encoded
};

TEST_F(VideoPathTest, AnAviWhoseHeaderClaimsAbsurdTimesEndsInSeconds) {
  const TBrokenHeaderCase cases[] = {
      // dwRate stays 25: a picture every 47 million seconds, a million hours in all.
      {"rate 25/1186902191",
       {{"strh", kStrhScale, 1186902191}},
       "Input stream #0:0 has a time base of 1186902191/25 (47476088 s a tick): the file's header is broken"},
      {"a picture an hour",
       {{"strh", kStrhScale, 90000}},
       "Input stream #0:0 has a time base of 3600/1 (3600 s a tick): the file's header is broken"},
      // The rate is sound; only the lengths claim 47722 hours. The file ends
      // early, and what it holds is encoded as it is.
      {"lengths of 47722 hours",
       {{"strh", kStrhLength, 0xFFFFFFFF},
        {"avih", kAvihTotalFrames, 0xFFFFFFFF},
        {"avih", kAvihMicroSecPerFrame, 0xFFFFFFFF}},
       nullptr},
  };
  test::EndProcessAfter(300);  // copies without end fail the test process instead of hanging the suite
  for (const TBrokenHeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    FLines.clear();
    const std::string in = PatchedAvi(dir, c.fields);
    ASSERT_NE(in, "");
    test::TTestEngine e;
    const std::string out = dir / "broken_header.nut";
    fs::remove(out);
    const std::string failure = Run(e, in, "-vsync 1 -r 25 -c:v mpeg4", out);
    if (c.refusal != nullptr) {
      EXPECT_EQ(failure.substr(0, failure.find('\n')), c.refusal);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(test::ProbeStreams(out), std::vector<std::string>{"video:mpeg4:76"});
    EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 3.04, 0.05);
  }
  test::EndProcessAfter(0);
}

struct TCopyLimitCase {
  const char* name;
  std::string input;
  std::string options;
  const char* codec;
  int frames;         // three pictures, each copied as far as the limit allows
  const char* first;  // the end of the first picture's dup line
};

TEST_F(VideoPathTest, AbsurdRatesCopyAPictureAFiniteNumberOfTimes) {
  // Three pictures 90 s apart, in milliseconds.
  const std::string sparse = dir / "sparse.mkv";
  ASSERT_EQ(test::ShellRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=1/90 -frames:v 3 "
                           "-c:v mpeg4 '" + sparse + "'")
                .ExitCode,
            0);
  const std::string fast = PatchedAvi(dir, {}, 3);
  ASSERT_NE(fast, "");
  const TCopyLimitCase cases[] = {
      // A picture every 90 s: a minute of copies each (1500 at 25 fps).
      {"sparse input", sparse, "-r 25 -c:v mpeg4", "mpeg4", 3 * 1500, " dup! limited to 1499"},
      // 25 fps into a million pictures a second: 40000 copies asked for, 3600 made.
      {"fast output", fast, "-r 1000000 -s 16x16 -c:v rawvideo", "rawvideo", 3 * 3600,
       "*** 39999 dup! limited to 3599"},
  };
  for (const TCopyLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    FLines.clear();
    test::TTestEngine e;
    const std::string out = dir / "copies.nut";
    ASSERT_EQ(Run(e, c.input, "-vsync 1 " + c.options, out), "");
    EXPECT_EQ(test::ProbeStreams(out), std::vector<std::string>{"video:" + std::string(c.codec) + ":" +
                                                                std::to_string(c.frames)});
    int limited = 0;
    for (const auto& l : FLines) limited += l.level == TLogLevel::llVerbose && l.text.ends_with(c.first);
    EXPECT_GE(limited, 1) << LogDump();
    // The last report counts the copies made.
    std::string last;
    for (const auto& l : FLines)
      if (l.level == TLogLevel::llInfo && l.text.starts_with("frame=")) last = l.text;
    EXPECT_NE(last.find(" dup=" + std::to_string(c.frames - 3) + " drop=0"), std::string::npos) << last;
  }
}

TEST_F(VideoPathTest, ConstantRateOutputHasEvenTimes) {
  test::TTestEngine e;
  const std::string out = dir / "even.mp4";
  ASSERT_EQ(Run(e, MediaFile("uneven.mkv"), "-vsync 1 -r 25 -c:v mpeg4", out), "");
  const test::TMediaSummary m = test::ReadMedia(out);
  ASSERT_EQ(m.packets.size(), 1u);
  ASSERT_EQ(m.packets[0].size(), 23u);
  std::vector<std::int64_t> pts;
  for (const auto& p : m.packets[0]) pts.push_back(p.pts_us);
  std::sort(pts.begin(), pts.end());
  for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[0], static_cast<std::int64_t>(i) * 40000) << i;
}

TEST_F(VideoPathTest, HookPlugInChangesEncodedPictures) {
  // comb.nut: rows alternate luma 40 and 200; the hook inverts the left half.
  test::TTestEngine e;
  const std::string out = dir / "hooked.nut";
  const std::string hook = test::TestDataDir() + "/hooks/libinvert_hook" + test::kModuleSuffix;
  ASSERT_EQ(Run(e, MediaFile("comb.nut"), "-vhook \"" + hook + " 0 0 32 48\" -c:v rawvideo", out), "");
  const std::string luma =
      test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
  ASSERT_EQ(luma.size(), 64u * 48 * 3 / 2);  // the luma plane comes first
  for (int y : {0, 1, 10, 47}) {
    const int want = (y % 2) ? 200 : 40;
    EXPECT_NEAR(static_cast<unsigned char>(luma[static_cast<std::size_t>(y) * 64 + 5]), 255 - want, 2) << y;
    EXPECT_NEAR(static_cast<unsigned char>(luma[static_cast<std::size_t>(y) * 64 + 50]), want, 2) << y;
  }
}

TEST_F(VideoPathTest, DeinterlacingKeepsTheTopField) {
  // comb.nut: even rows luma 40, odd rows 200; deinterlaced, the bottom
  // field is rebuilt from the top one.
  test::TTestEngine e;
  const std::string out = dir / "progressive.nut";
  ASSERT_EQ(Run(e, MediaFile("comb.nut"), "-deinterlace -c:v rawvideo", out), "");
  EXPECT_EQ(test::ProbeStreams(out), std::vector<std::string>{"video:rawvideo:2"});
  const std::string luma =
      test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
  ASSERT_EQ(luma.size(), 64u * 48 * 3 / 2);
  for (int y = 2; y < 46; ++y)
    EXPECT_NEAR(static_cast<unsigned char>(luma[static_cast<std::size_t>(y) * 64 + 20]), 40, 3) << y;
}

TEST_F(VideoPathTest, HookEventsSeeEveryPictureAndMayStop) {
  test::TTestEngine e;
  std::vector<int> inputFrames;
  std::vector<std::pair<int, int>> outputSizes;
  int videoHookCalls = 0;
  e.SetOnInputFrameHook([&](TCustomFFmpeg&, TPicture& pic, AVPixelFormat fmt, int frame, int w, int h, std::int64_t) {
    inputFrames.push_back(frame);
    // Paint the top-left 16x16 block black; the encoder must see it.
    ASSERT_EQ(fmt, AV_PIX_FMT_YUV420P);
    for (int y = 0; y < 16 && y < h; ++y) std::memset(pic.data[0] + y * pic.linesize[0], 16, std::min(16, w));
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < 8; ++y) std::memset(pic.data[p] + y * pic.linesize[p], 128, 8);
  });
  e.SetOnOutputFrameHook([&](TCustomFFmpeg&, TPicture&, AVPixelFormat, int, int w, int h, std::int64_t) {
    outputSizes.emplace_back(w, h);
  });
  e.SetOnOutputVideoHook([&](TCustomFFmpeg&, TBitmap& bmp, int, std::int64_t, bool& update, bool& stop) {
    ++videoHookCalls;
    EXPECT_EQ(bmp.Width(), 160);
    update = false;
    stop = true;  // once is enough
  });
  const std::string out = dir / "events.nut";
  ASSERT_EQ(Run(e, MediaFile("video_only.mp4"), "-s 160x120 -c:v rawvideo -pix_fmt rgb24", out), "");
  ASSERT_EQ(inputFrames.size(), 50u);
  for (std::size_t i = 0; i < inputFrames.size(); ++i) EXPECT_EQ(inputFrames[i], static_cast<int>(i) + 1);
  ASSERT_EQ(outputSizes.size(), 50u);
  EXPECT_EQ(outputSizes.front(), std::make_pair(160, 120));
  EXPECT_EQ(videoHookCalls, 1);
  const test::TRgbPicture got = test::DecodedPicture(out, 160, 120, 3);
  ASSERT_EQ(got.pixels.size(), 160u * 120 * 3);
  const auto corner = got.Mean(0, 0, 6, 6);  // half size after scaling
  for (double v : corner) EXPECT_LT(v, 12);
}

}  // namespace
}  // namespace qv
