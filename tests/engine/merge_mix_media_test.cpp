// quorvane merge --mix / --duck / --music-level / --loudness, end to end. The
// own sound is a speech stand-in (300 Hz bursts, 1 s in every 3 s, after 2 s
// of quiet), the music a steady 4 kHz tone: each is heard through a narrow
// band of the written track, and the independent meter is the ffmpeg
// program's ebur128.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"
#include "TestSupport.h"
#include "merge/Loudness.h"

namespace qv {
namespace {

using test::TRun;
namespace fs = std::filesystem;

constexpr int kSpeechHz = 300, kMusicHz = 4000;
constexpr double kRate = 16000;  // of the band samples

class MergeMixTest : public test::TMergeProcessTest {
 protected:
  std::string Video(bool sound) {
    if (!sound) return Make("mute.mp4", "-f lavfi -i testsrc2=s=64x48:r=10:d=12 -c:v mpeg4");
    return Make("speech.mp4", "-f lavfi -i testsrc2=s=64x48:r=10:d=12 -f lavfi -i \"aevalsrc='0.3*sin(2*PI*" +
                                  std::to_string(kSpeechHz) +
                                  "*t)*gte(mod(t,3),2)':s=44100:d=12\" -c:v mpeg4 -c:a aac -b:a 128k -shortest");
  }
  // 5.1 own sound: a low hum on the LFE channel, which loudness leaves out,
  // and the surrounds louder than the fronts, which it weights up.
  std::string SurroundVideo() {
    return Make("surround.mkv", "-f lavfi -i testsrc2=s=64x48:r=10:d=12 -f lavfi -i \"aevalsrc='0.05*sin(2*PI*" +
                                    std::to_string(kSpeechHz) + "*t)|0.05*sin(2*PI*" + std::to_string(kSpeechHz) +
                                    "*t)|0|0.5*sin(2*PI*60*t)|0.2*sin(2*PI*1000*t)|0.2*sin(2*PI*1100*t)':"
                                    "c=5.1:s=48000:d=12\" -c:v mpeg4 -c:a flac -shortest");
  }
  // The speech with a second sound track (a quieter 1 kHz tone) after it.
  std::string VideoWithExtra() {
    return Make("two.mkv", "-i " + Q(Video(true)) +
                               " -f lavfi -i \"aevalsrc='0.05*sin(2*PI*1000*t)':s=48000:d=12\" -map 0 -map 1:a "
                               "-c:v copy -c:a:0 copy -c:a:1 flac");
  }
  std::string Music() {
    return Make("music.mp3", "-f lavfi -i \"aevalsrc='0.25*sin(2*PI*" + std::to_string(kMusicHz) +
                                 "*t)':s=48000:c=stereo:d=12\" -c:a libmp3lame -b:a 192k");
  }
  static std::string Band(int hz) {
    const std::string one = "bandpass=f=" + std::to_string(hz) + ":width_type=q:w=4";
    return one + "," + one + "," + one;
  }
  // ebur128's integrated loudness (and true peak) of `spec` in `path`, after `filters`.
  struct TLoudness {
    double I = NAN, Peak = NAN;
  };
  static TLoudness Meter(const std::string& path, const std::string& spec, const std::string& filters = "") {
    const std::string text = test::Capture("ffmpeg -nostdin -nostats -hide_banner -i " + Q(path) + " -map 0:" + spec +
                                           " -af " + (filters.empty() ? "" : filters + ",") +
                                           "ebur128=peak=true -f null - 2>&1");
    TLoudness l;
    const std::size_t summary = text.rfind("Summary:");
    EXPECT_NE(summary, std::string::npos) << text;
    if (summary == std::string::npos) return l;
    if (std::size_t at = text.find("I:", summary); at != std::string::npos) l.I = std::atof(text.c_str() + at + 2);
    if (std::size_t at = text.find("Peak:", summary); at != std::string::npos) l.Peak = std::atof(text.c_str() + at + 5);
    return l;
  }
  // The band's level (dB RMS) over [from, to) seconds of the output's timeline.
  static double BandLevel(const std::vector<float>& s, double start, double from, double to) {
    const auto a = static_cast<std::size_t>(std::max(0.0, (from - start) * kRate));
    const auto b = std::min(s.size(), static_cast<std::size_t>(std::max(0.0, (to - start) * kRate)));
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(s[i]) * s[i];
    EXPECT_LT(a, b) << "nothing between " << from << " and " << to;
    return 10 * std::log10(sum / std::max<double>(static_cast<double>(b - a), 1) + 1e-20);
  }
  static std::vector<float> BandSamples(const std::string& path, const std::string& spec, int hz, double& start) {
    start = std::atof(test::Capture("ffprobe -v error -select_streams " + spec +
                                    " -show_entries stream=start_time -of csv=p=0 " + Q(path)).c_str());
    return test::AsSamples<float>(test::Capture("ffmpeg -nostdin -v error -i " + Q(path) + " -map 0:" + spec + " -af " +
                                                Band(hz) + " -ac 1 -ar 16000 -f f32le -"));
  }
  static int AudioTracks(const std::string& path) {
    const std::string s = test::Capture("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + Q(path));
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
};

// The music ducks within 100 ms of each burst, by at least 10 dB, and is
// back within a second of its end.
TEST_F(MergeMixTest, TheMusicDucksUnderEachBurstAndComesBack) {
  const std::string out = dir / "out.mp4";
  const TRun r = Merge(Q(Video(true)) + " " + Q(Music()) + " --mix -y -o " + Q(out));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  double start = 0;
  const std::vector<float> music = BandSamples(out, "a:0", kMusicHz, start);
  const double free = BandLevel(music, start, 0.5, 1.9);
  for (double burst : {2.0, 5.0, 8.0}) {
    SCOPED_TRACE(burst);
    EXPECT_LT(BandLevel(music, start, burst + 0.08, burst + 0.1), free - 10);
    EXPECT_LT(BandLevel(music, start, burst + 0.1, burst + 1.0), free - 10);
    EXPECT_NEAR(BandLevel(music, start, burst + 2.0, burst + 2.0 + 0.9), free, 1.5);
  }
  // Track 2 is still the own sound alone.
  ASSERT_EQ(AudioTracks(out), 2);
  const std::vector<float> own2 = BandSamples(out, "a:1", kMusicHz, start);
  EXPECT_LT(BandLevel(own2, start, 0.5, 11), -80);
}

// The music's level against the own sound in the mix, for several
// --music-level values: each sound's gain in the mix is read through its band
// (the band cancels out against the same band of the source).
TEST_F(MergeMixTest, TheMusicSitsAtTheChosenLevelUnderTheOwnSound) {
  const std::string video = Video(true), music = Music();
  const TLoudness ownSource = Meter(video, "a:0"), musicSource = Meter(music, "a:0");
  const double ownBand = Meter(video, "a:0", Band(kSpeechHz)).I, musicBand = Meter(music, "a:0", Band(kMusicHz)).I;
  for (const char* level : {"-12", "-6", "-20"}) {
    SCOPED_TRACE(level);
    const std::string out = dir / "out.mkv";
    const TRun r = Merge(Q(video) + " " + Q(music) + " --mix --no-duck --music-level " + level + " -y -o " + Q(out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const double ownGain = Meter(out, "a:0", Band(kSpeechHz)).I - ownBand;
    const double musicGain = Meter(out, "a:0", Band(kMusicHz)).I - musicBand;
    EXPECT_NEAR((musicSource.I + musicGain) - (ownSource.I + ownGain), std::atof(level), 1.0);
  }
}

// Each written track at the target within 0.5 LU, true peak at most -1 dBTP;
// without own sound --mix is the music alone and says so.
TEST_F(MergeMixTest, EachTrackReachesTheLoudnessTarget) {
  const std::string music = Music();
  enum { kMute, kSpeech, kTwoTracks, kSurround };
  const struct {
    int video;
    const char* options;
    double target;
    int tracks;
    const char* name;
  } cases[] = {
      {kSpeech, "--mix --loudness -14", -14, 2, "out.mp4"},
      {kSpeech, "--loudness -23", -23, 2, "out.mkv"},
      {kSpeech, "--mix --drop-own-sound --loudness -16", -16, 1, "out.mov"},
      {kMute, "--mix --loudness -16 -v", -16, 1, "out.mp4"},
      {kTwoTracks, "--mix --loudness -16 --copy", -16, 3, "out.mkv"},
      {kSurround, "--loudness -23 --copy", -23, 2, "out.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir / c.name;
    const std::string video = c.video == kTwoTracks  ? VideoWithExtra()
                              : c.video == kSurround ? SurroundVideo()
                                                     : Video(c.video == kSpeech);
    const TRun r = Merge(Q(video) + " " + Q(music) + " " + c.options + " -y -o " + Q(out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(AudioTracks(out), c.tracks);
    for (int t = 0; t < c.tracks; ++t) {
      const TLoudness l = Meter(out, "a:" + std::to_string(t));
      EXPECT_NEAR(l.I, c.target, 0.5) << "track " << t;
      EXPECT_LE(l.Peak, -1.0) << "track " << t;
    }
    if (c.video == kMute) {
      EXPECT_NE(r.err.find("mix: the video has no sound, so track 1 is the music alone"), std::string::npos) << r.err;
      double start = 0;
      EXPECT_GT(BandLevel(BandSamples(out, "a:0", kMusicHz, start), start, 0.5, 11), -30);
    }
  }
}

// A lossless merge says which tracks the mix or the target make it encode.
TEST_F(MergeMixTest, ALosslessMergeSaysWhyItsTracksAreEncoded) {
  const std::string video = Video(true), music = Music();
  const struct {
    const char* options;
    std::string audio, own, more;
  } cases[] = {
      {"--mix", "encoded (mixing the own sound and the music needs new samples)", "copied", "; mix: track 1 is the own "
       "sound with the music under it at -12.0 LU, ducked while the own sound is active"},
      {"--loudness -16", "encoded (a loudness target needs new samples)",
       "encoded (a loudness target needs new samples)", ""},
      {"--mix --no-duck --music-level -9", "encoded (mixing the own sound and the music needs new samples)", "copied",
       "; mix: track 1 is the own sound with the music under it at -9.0 LU\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const TRun r = Merge(Q(video) + " " + Q(music) + " --copy --container mkv --dry-run " + c.options + " -o " +
                         Q(dir / "out.mkv"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("levels: own sound -")) << r.out;
    EXPECT_NE(r.out.find("audio file: " + c.audio + "; own sound: " + c.own), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.more), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.mkv"));
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Each pair of a batch is measured on its own sounds.
TEST_F(MergeMixTest, EachPairOfABatchIsMeasuredOnItsOwn) {
  const std::string loud = Video(true);
  const std::string quiet = Make("quiet.mp4", "-i " + Q(loud) + " -c:v copy -af volume=-15dB -c:a aac");
  const std::string music = Music();
  const TRun r = Merge(Q(loud) + " " + Q(music) + " " + Q(quiet) + " " + Q(music) +
                       " --jobs 2 --mix --loudness -16 -v -y -o " + Q(dir / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[1/2] Levels: own sound -"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[2/2] Levels: own sound -"), std::string::npos) << r.err;
  for (const char* name : {"out/speech+music.MP4", "out/quiet+music.MP4"}) {
    SCOPED_TRACE(name);
    for (const char* track : {"a:0", "a:1"}) EXPECT_NEAR(Meter(dir / name, track).I, -16, 0.5) << track;
  }
}

// The ducker is keyed by the own sound; when that ends first the music plays on to its end.
TEST_F(MergeMixTest, AShortOwnSoundDoesNotCutTheMusicOff) {
  const std::string video = Make("short.mp4", "-f lavfi -i testsrc2=s=64x48:r=10:d=6 -f lavfi -i \"aevalsrc='0.3*sin(2*PI*" +
                                                  std::to_string(kSpeechHz) +
                                                  "*t)*gte(mod(t,3),2)':s=44100:d=6\" -c:v mpeg4 -c:a aac -shortest");
  for (const char* options : {"--mix", "--mix --loudness -16"}) {
    SCOPED_TRACE(options);
    const std::string out = dir / "out.mp4";
    const TRun r = Merge(Q(video) + " " + Q(Music()) + " " + options + " -y -o " + Q(out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NEAR(std::atof(test::Capture("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
                                        Q(out)).c_str()),
                12, 0.1);
    double start = 0;
    const std::vector<float> music = BandSamples(out, "a:0", kMusicHz, start);
    EXPECT_NEAR(BandLevel(music, start, 8, 11.5), BandLevel(music, start, 0.5, 1.9), 1.0);
  }
}

TEST_F(MergeMixTest, WrongValuesAreRefusedAndIdleOnesNoted) {
  const struct {
    const char* options;
    int exitCode;
    const char* said;
  } cases[] = {
      {"--music-level loud", 2, "--music-level \"loud\" is not a level: give LU from -60 to 20"},
      {"--loudness -3", 2, "--loudness \"-3\" is not a loudness: give LUFS from -50 to -5"},
      {"--mix --duck --no-duck", 2, "give either --duck or --no-duck, not both"},
      {"--music-level -6 --dry-run", 0, "--duck, --no-duck and --music-level apply only with --mix"},
  };
  const std::string video = Video(true), music = Music();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const TRun r = Merge(Q(video) + " " + Q(music) + " " + c.options + " -o " + Q(dir / "out.mp4"));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The measurement in-process: its own sound's graph runs on a thread of its
// own and the music's decoding on another; a stop or a failure on any of them
// ends them all, and says which.
class MeasureLevelsTest : public test::TMergeProcessTest {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadSystemLibraries()); }
  std::string Clip(const std::string& name, int rate) {
    return Make(name, "-f lavfi -i testsrc2=s=64x48:r=10:d=6 -f lavfi -i sine=f=300:r=" + std::to_string(rate) +
                          ":d=6 -c:v mpeg2video -c:a mp2 -f mpegts");
  }
  std::string Music() { return Make("music.mp3", "-f lavfi -i sine=f=4000:r=48000:d=12 -ac 2 -c:a libmp3lame"); }
  static TMergeStreams Streams() { return {.V = 0, .VA = 1, .A = 0, .VDurationUs = 12000000}; }
};

TEST_F(MeasureLevelsTest, AStopFromOutsideEndsEveryThread) {
  const std::string video = Clip("a.ts", 44100), music = Music();
  std::atomic<bool> stop{false};
  double last = 0;
  const TLevelResult r = MeasureMergeLevels(
      video, music, {.Mix = true}, Streams(), [&] { return stop.load(); },
      [&](double f) {
        last = f;
        if (f >= 0.3) stop = true;
      });
  EXPECT_TRUE(r.Stopped);
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.Levels.Measured);
  EXPECT_LT(last, 1.0);
}

TEST_F(MeasureLevelsTest, TheOwnSoundsFailureOnItsThreadIsTheOneTold) {
  // Its rate changes halfway: the measurement cannot follow it.
  const std::string first = Clip("a.ts", 44100), second = Clip("b.ts", 48000);
  const std::string video = dir / "changing.ts";
  test::Capture("cat " + Q(first) + " " + Q(second) + " > " + Q(video));
  const TLevelResult r = MeasureMergeLevels(video, Music(), {.Mix = true}, Streams());
  EXPECT_FALSE(r.Stopped);
  EXPECT_NE(r.Error.find(video + ": the sound changes its format midway"), std::string::npos) << r.Error;
  EXPECT_FALSE(r.Levels.Measured);
  // The same sound on its own is measured.
  const TLevelResult whole = MeasureMergeLevels(first, Music(), {.Mix = true}, Streams());
  EXPECT_EQ(whole.Error, "");
  EXPECT_TRUE(whole.Levels.Measured);
  EXPECT_GT(whole.Own, -30);
}

}  // namespace
}  // namespace qv
