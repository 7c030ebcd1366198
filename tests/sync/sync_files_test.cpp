// The analysis from files: speech recorded "apart" and the camera's sound,
// degraded the ways separate recordings are, made by sync_fixtures.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "SyncTestSupport.h"
#include "sync/SyncAnalysis.h"

namespace qv::sync {
namespace {

using test::MakePair;
using test::TSyncPair;

class SyncFiles : public ::testing::Test {
 protected:
  // Every test starts from the 75 s speech made with seed 1. It is made once in the sync folder
  // and reused by later runs; an empty error means the file is there.
  void SetUp() override {
    ASSERT_TRUE(test::LoadSystemLibraries());
    std::string error;
    FClean = test::CleanSpeech(75, 1, error);
    ASSERT_EQ(error, "");
  }
  std::string FClean;
};

// One row of the OffsetFound table. MakePair reuses files already made under Name, so a name must
// always come with the same offset and degradations.
struct TFileCase {
  const char* Name;
  double Offset;  // seconds, the recording after the camera
  const char* Degradations;
  // Given in milliseconds and divided by 1000 against the offset in seconds. The two combined rows
  // get 5 ms, the others 1 ms.
  double ToleranceMs;
  // Added to Offset to give the expected result. For aac_late that is -3.7 + 0.5, so -3.2 s is
  // expected.
  double SoundStart = 0;  // where the camera's sound starts on its file's timeline
};

void PrintTo(const TFileCase& c, std::ostream* os) { *os << c.Name; }

class SyncFileCases : public SyncFiles, public ::testing::WithParamInterface<TFileCase> {};

TEST_P(SyncFileCases, OffsetFound) {
  const TFileCase c = GetParam();
  // Each pair is 30 s long and is cut from the shared clean speech with the row's offset and
  // degradations.
  const TSyncPair p = MakePair(c.Name, FClean, c.Offset, 30, c.Degradations);
  ASSERT_EQ(p.Error, "");
  const TSyncResult r = AnalyzeSync(p.Camera, p.Recording, {});
  ASSERT_TRUE(r.Accepted) << r.Reason << " (offset " << r.Offset << ", confidence " << r.Confidence << ")";
  EXPECT_NEAR(r.Offset, c.Offset + c.SoundStart, c.ToleranceMs / 1000);
  // No row may report drift, not even the rate degradation: DriftPpm has to be exactly 0.
  EXPECT_EQ(r.DriftPpm, 0);
  EXPECT_GE(r.Confidence, 0.5);
}

// The generator lambda at the end turns each Name into the test's name. Each name must therefore
// be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncFileCases,
    ::testing::Values(TFileCase{"clean_later", 2.5, "", 1}, TFileCase{"clean_earlier", -4.0125, "", 1},
                      TFileCase{"noise", 7.25, "noise", 1}, TFileCase{"echo", -1.5, "echo", 1},
                      TFileCase{"lowpass", 0.8, "lowpass", 1}, TFileCase{"highpass", -6.3, "highpass", 1},
                      TFileCase{"rate", 3.3, "rate", 1},
                      // The camera's AAC in an MP4: its priming must not shift the offset.
                      TFileCase{"aac", 5.1, "aac", 1}, TFileCase{"aac_late", -3.7, "aac,late", 1, 0.5},
                      TFileCase{"quiet_noise", -2.2, "quiet,noise", 1}, TFileCase{"far", 24.5, "noise", 1},
                      TFileCase{"combined_later", 9.4, "noise,echo,lowpass,aac,rate", 5},
                      TFileCase{"combined_earlier", -8.8, "noise,echo,highpass,quiet", 5}),
    [](const ::testing::TestParamInfo<TFileCase>& i) { return std::string(i.param.Name); });

// A recorder whose clock runs 40 ppm fast, over 2.5 minutes: 6 ms by the end.
TEST_F(SyncFiles, DriftOfFortyPpmIsMeasuredAndHoldsToTheEnd) {
  std::string error;
  // A longer speech, 160 s with seed 3, so the 150 s pair still fits after its 3.25 s offset.
  const std::string clean = test::CleanSpeech(160, 3, error);
  ASSERT_EQ(error, "");
  const double offset = 3.25, length = 150;
  // Drift is combined with noise and AAC. The length goes to the script as whole seconds.
  const TSyncPair p = MakePair("drift", clean, offset, static_cast<int>(length), "drift,noise,aac");
  ASSERT_EQ(p.Error, "");
  const TSyncResult r = AnalyzeSync(p.Camera, p.Recording, {});
  ASSERT_TRUE(r.Accepted) << r.Reason;
  EXPECT_NEAR(r.DriftPpm, 40, 3);
  EXPECT_NEAR(r.Offset, offset, 0.001);
  const double end = length - 1;
  // The offset must also hold at the far end. At 149 s the prediction 3.25 + 1.00004·149 =
  // 152.25596 s must be met within 1 ms, so a wrong drift shows up here even when the start offset
  // is right.
  EXPECT_NEAR(r.Offset + (1 + r.DriftPpm * 1e-6) * end, offset + 1.00004 * end, 0.001);
}

// What must not be applied: each is refused, with a reason that says why.
TEST_F(SyncFiles, RefusedPairs) {
  std::string error;
  const std::string other = test::CleanSpeech(75, 2, error);
  ASSERT_EQ(error, "");
  // The recording is cut from the other speech through the source argument, so nothing in it
  // matches the camera.
  const TSyncPair unrelated = MakePair("unrelated", FClean, 1.0, 30, "noise", other);
  // A 1 kHz tone broken into regular beeps. Every beep period fits as well as any other, which
  // makes the match ambiguous.
  const std::string beat = test::MadeByFfmpeg("beat.wav", "-f lavfi -i sine=frequency=1000:beep_factor=4:duration=40");
  const TSyncPair beats = MakePair("beats", beat, 3.3, 30, "");
  // A silent mono track and a very faint pink noise: both have samples, but neither has anything
  // to match.
  const std::string silent = test::MadeByFfmpeg("silent.wav", "-f lavfi -i anullsrc=r=48000:cl=mono -t 30");
  const std::string faint =
      test::MadeByFfmpeg("faint.wav", "-f lavfi -i anoisesrc=c=pink:r=48000:a=0.0003:seed=4:d=30");
  // A video-only MP4, used once as the camera and once as the recording to get both no-sound
  // refusals.
  const std::string mute =
      test::MadeByFfmpeg("video_only.mp4", "-f lavfi -i testsrc2=size=64x48:rate=5:duration=30 -c:v mpeg4 -q:v 8");
  // MadeByFfmpeg reports no error, so only the two pairs can be checked here.
  ASSERT_EQ(unrelated.Error + beats.Error, "");
  // Same name and arguments as the OffsetFound row, so the files already made are reused.
  const TSyncPair clean = MakePair("clean_later", FClean, 2.5, 30, "");
  ASSERT_EQ(clean.Error, "");
  struct {
    const char* Name;
    std::string Video, Audio;
    const char* Reason;  // a word the reason must contain
    TSyncRefusal Code;
  } cases[] = {
      {"unrelated", unrelated.Camera, unrelated.Recording, "same recording", TSyncRefusal::NoClearMatch},
      {"repeating beat", beats.Camera, beats.Recording, "ambiguous", TSyncRefusal::Ambiguous},
      {"silent video sound", silent, clean.Recording, "silent", TSyncRefusal::VideoSilent},
      {"near-silent recording", clean.Camera, faint, "silent", TSyncRefusal::AudioSilent},
      {"video without sound", mute, clean.Recording, "no sound", TSyncRefusal::VideoNoSound},
      {"audio file without sound", clean.Camera, mute, "no sound", TSyncRefusal::AudioNoSound},
      {"missing file", clean.Camera, test::SyncDir() + "/none.wav", "none.wav", TSyncRefusal::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSyncResult r = AnalyzeSync(c.Video, c.Audio, {});
    EXPECT_FALSE(r.Accepted) << "offset " << r.Offset;
    // A refusal is not a stop, so Stopped stays false in every case.
    EXPECT_FALSE(r.Stopped);
    EXPECT_NE(r.Reason.find(c.Reason), std::string::npos) << r.Reason;
    EXPECT_EQ(r.Refusal, c.Code) << r.Reason;
  }
}

// The camera file's second sound is the one recorded with the picture; its first is unrelated.
TEST_F(SyncFiles, ChosenSoundStream) {
  std::string error;
  const std::string other = test::CleanSpeech(75, 2, error);
  ASSERT_EQ(error, "");
  const TSyncPair p = MakePair("clean_later", FClean, 2.5, 30, "");
  ASSERT_EQ(p.Error, "");
  // In the order of the -map options, stream 0 is the picture, 1 the unrelated speech and 2 the
  // camera's own sound.
  const std::string camera = test::MadeByFfmpeg(
      "two_sounds.mkv", "-f lavfi -i testsrc2=size=64x48:rate=5:duration=30 -i " + test::Quoted(other) + " -i " +
                            test::Quoted(p.Camera) + " -map 0 -map 1 -map 2 -t 30 -c:v mpeg4 -q:v 8 -c:a flac");
  struct {
    int Stream;
    bool Accepted;
    const char* Reason;
  } cases[] = {{2, true, ""}, {-1, false, "same recording"}, {0, false, "not sound"}, {7, false, "not sound"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stream);
    TSyncOptions o;
    o.VideoStream = c.Stream;
    const TSyncResult r = AnalyzeSync(camera, p.Recording, o);
    EXPECT_EQ(r.Accepted, c.Accepted) << r.Reason;
    EXPECT_NE(r.Reason.find(c.Reason), std::string::npos) << r.Reason;
    if (c.Accepted) {
      // Only the accepted row has an offset to check: 2.5 s, within 1 ms.
      EXPECT_NEAR(r.Offset, 2.5, 0.001);
    }
  }
}

// Stopped from a decoding thread's first progress: no offset, and the reason says so.
TEST_F(SyncFiles, StoppedWhileDecoding) {
  const TSyncPair p = MakePair("clean_later", FClean, 2.5, 30, "");
  ASSERT_EQ(p.Error, "");
  // Atomic because progress reports and the stop check may run on decoding threads.
  std::atomic<bool> stop{false};
  std::vector<double> seen;
  TSyncOptions o;
  // The first report both records itself and asks for the stop, so the analysis sees the request
  // from that point on.
  o.OnProgress = [&](double f) {
    seen.push_back(f);
    stop = true;
  };
  o.Stopped = [&] { return stop.load(); };
  const TSyncResult r = AnalyzeSync(p.Camera, p.Recording, o);
  EXPECT_TRUE(r.Stopped);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Reason, "Stopped.");
  EXPECT_EQ(r.Refusal, TSyncRefusal::Stopped);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.back(), 0.8);  // never reached the analysis
}

// The analysis of a file pair reports its progress in order, up to the end.
TEST_F(SyncFiles, ProgressRisesToOne) {
  const TSyncPair p = MakePair("clean_later", FClean, 2.5, 30, "");
  ASSERT_EQ(p.Error, "");
  std::vector<double> seen;
  TSyncOptions o;
  o.OnProgress = [&](double f) { seen.push_back(f); };
  const TSyncResult r = AnalyzeSync(p.Camera, p.Recording, o);
  ASSERT_TRUE(r.Accepted) << r.Reason;
  // More than five reports, never decreasing, and the last one exactly 1.0.
  ASSERT_GT(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

}  // namespace
}  // namespace qv::sync
