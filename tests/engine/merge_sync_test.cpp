// quorvane merge --sync auto: the recording lands on the video's own sound.
// The pairs are cut from one speech recording with a click at 5 s and at
// 180 s of its story; the merged file is checked by where the click of the
// audio file's track lands against the same click in the video's own sound.
#include <cmath>
#include <filesystem>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"
#include "sync/SyncTestSupport.h"

namespace qv {
namespace {

using test::TRun;
namespace fs = std::filesystem;

constexpr double kClickA = 5, kClickB = 180;  // story seconds

class MergeSyncTest : public test::TMergeProcessTest {
 protected:
  // Speech at a third of full scale with two near full-scale clicks, made once.
  static std::string Clicked() {
    std::string error;
    const std::string speech = test::CleanSpeech(190, 3, error);
    EXPECT_EQ(error, "");
    return test::MadeByFfmpeg(
        "speech_190_3_clicked.wav",
        "-i " + Q(speech) + " -filter_complex \"[0]volume=0.3[s];aevalsrc='0.95*(between(t," +
            std::to_string(kClickA) + "," + std::to_string(kClickA + 0.0005) + ")+between(t," + std::to_string(kClickB) +
            "," + std::to_string(kClickB + 0.0005) + "))':s=48000:d=190[c];[s][c]amix=inputs=2:normalize=0\" -c:a pcm_s16le");
  }
  // A camera (a small video with its AAC sound) and a recording starting
  // `offset` s after it, `length` s each.
  static test::TSyncPair Pair(const std::string& name, double offset, int length, const std::string& more = "") {
    test::TSyncPair p = test::MakePair(name, Clicked(), offset, length, "aac" + more);
    EXPECT_EQ(p.Error, "");
    return p;
  }

  // Where the loudest sample of one audio track lies between from and to
  // (seconds on the output's time line).
  static double ClickAt(const std::string& path, const std::string& spec, double from, double to) {
    const double start = std::atof(test::Capture("ffprobe -v error -select_streams " + spec +
                                                 " -show_entries stream=start_time -of csv=p=0 " + Q(path)).c_str());
    const std::vector<float> s = test::AsSamples<float>(test::Capture(
        "ffmpeg -nostdin -v error -i " + Q(path) + " -map 0:" + spec + " -ac 1 -ar 48000 -f f32le -"));
    const auto first = static_cast<std::size_t>(std::max(0.0, (from - start) * 48000));
    const auto last = std::min(s.size(), static_cast<std::size_t>(std::max(0.0, (to - start) * 48000)));
    std::size_t at = first;
    for (std::size_t i = first; i < last; ++i)
      if (std::fabs(s[i]) > std::fabs(s[at])) at = i;
    EXPECT_LT(first, last) << path << " " << spec << " holds nothing between " << from << " and " << to;
    EXPECT_GT(at < s.size() ? std::fabs(s[at]) : 0.f, 0.5f) << "no click in " << spec;
    return start + static_cast<double>(at) / 48000.0;
  }
  // The audio file's click against the video's own, in milliseconds, near `second` of the output.
  static double ClickLagMs(const std::string& path, double second) {
    return 1000 * (ClickAt(path, "a:0", second - 1.5, second + 1.5) - ClickAt(path, "a:1", second - 1.5, second + 1.5));
  }
};

// Both signs of the offset, a batch aligning each pair on its own sounds,
// and the lossless merge where the offset goes to the copied track.
TEST_F(MergeSyncTest, TheRecordingsClickLandsOnTheVideosOwnClick) {
  const test::TSyncPair later = Pair("merge_later", 2.5, 30), earlier = Pair("merge_earlier", -1.7, 30);
  for (const char* quality : {"--quality 0", "--copy"}) {
    SCOPED_TRACE(quality);
    const TRun r = Merge(Q(later.Camera) + " " + Q(later.Recording) + " " + Q(earlier.Camera) + " " +
                         Q(earlier.Recording) + " --jobs 2 --sync auto --container mkv -y " + quality + " -o " +
                         Q(dir / "out"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[1/2] aligned: offset +2.500 s, drift +0.0 ppm (not corrected), confidence"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[2/2] aligned: offset -1.700 s"), std::string::npos) << r.err;
    const std::string outLater = dir / "out/merge_later_camera+merge_later_recording.MKV";
    const std::string outEarlier = dir / "out/merge_earlier_camera+merge_earlier_recording.MKV";
    // The camera's clip starts at story 0 (later) and 1.7 (earlier).
    EXPECT_NEAR(ClickLagMs(outLater, kClickA), 0, 5);
    EXPECT_NEAR(ClickLagMs(outEarlier, kClickA - 1.7), 0, 5);
  }
}

// A recording whose clock runs 40 ppm fast is 7 ms early after three
// minutes; stretched, it stays on the picture's sound to the end.
TEST_F(MergeSyncTest, ADriftingRecordingIsStretchedToStayInSyncToTheEnd) {
  const test::TSyncPair p = Pair("merge_drift", 1.2, 185, ",drift");
  const std::string out = dir / "out.mp4";
  // MKV could hold the recording's PCM as it is.
  const TRun dry = Merge(Q(p.Camera) + " " + Q(p.Recording) + " --sync auto --copy --dry-run -o " + Q(dir / "out.mkv"));
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("audio file: encoded (a clock drift correction needs new samples)"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("own sound: copied"), std::string::npos) << dry.out;

  const TRun r = Merge(Q(p.Camera) + " " + Q(p.Recording) + " --sync auto -o " + Q(out));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("quorvane merge: aligned: offset +1.200 s, drift +40"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ppm corrected"), std::string::npos) << r.err;
  EXPECT_NEAR(ClickLagMs(out, kClickA), 0, 5);
  EXPECT_NEAR(ClickLagMs(out, kClickB), 0, 5);
}

TEST_F(MergeSyncTest, DryRunPrintsTheResultAndWritesNothing) {
  const test::TSyncPair p = Pair("merge_later", 2.5, 30);
  const TRun r = Merge(Q(p.Camera) + " " + Q(p.Recording) + " --sync auto --dry-run -o " + Q(dir / "out.mp4"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("sync: offset +2.500 s, drift +0.0 ppm (not corrected), confidence ")) << r.out;
  EXPECT_NE(r.out.find("\naudio input options: -itsoffset 2.500\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

// What cannot be aligned is not merged, and the user is told why and what to do instead.
TEST_F(MergeSyncTest, ARefusedPairMergesNothingAndSaysWhy) {
  const test::TSyncPair p = Pair("merge_later", 2.5, 30);
  std::string error;
  const std::string unrelated = test::CleanSpeech(30, 8, error);
  ASSERT_EQ(error, "");
  const std::string silentVideo = Make("silent.mp4", "-f lavfi -i testsrc2=s=64x48:r=5:d=30 -c:v mpeg4");
  const struct {
    std::string video, audio, reason;
  } cases[] = {
      {p.Camera, unrelated, "the two sounds do not seem to be the same recording"},
      {silentVideo, p.Recording, "The video has no sound to align the audio file against."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio);
    const std::string out = dir / "out.mp4";
    const TRun r = Merge(Q(c.video) + " " + Q(c.audio) + " --sync auto -o " + Q(out));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("quorvane merge: automatic sync refused: ")) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Give the offset with --delay MS instead."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace qv
