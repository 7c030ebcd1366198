// Re-encoding sound: the volume rules on every sample format (decoded sample
// values compared), leading silence from -async, resampling and a rate that
// changes mid-stream. Jobs run in process; outputs are read by ffmpeg.
#include <cmath>

#include "MediaCheckSupport.h"

namespace qv {
namespace {

using test::MediaFile;

class AudioPathTest : public test::EngineTest {
 protected:
  std::string Run(const std::string& in, const std::string& options, const std::string& out) {
    test::TTestEngine e;
    const std::string built = test::BuildJob(e, {{"", in}}, options, out);
    if (!built.empty()) return built;
    e.StartConvert(false);
    return e.Finished() ? "" : e.FatalMessage() + "\n" + LogDump();
  }
  test::TTempDir dir;
};

// The volume rules, written out for the test.
double Scaled(const std::string& raw, double s, int v) {
  if (raw == "u8") return std::clamp((((static_cast<int>(s) - 128) * v + 128) >> 8) + 128, 0, 255);
  if (raw == "s16le") return std::clamp((static_cast<int>(s) * v + 128) >> 8, -32768, 32767);
  if (raw == "s32le")
    return static_cast<double>(
        std::clamp<std::int64_t>((static_cast<std::int64_t>(s) * v + 128) >> 8, INT32_MIN, INT32_MAX));
  if (raw == "f32le") return static_cast<double>(static_cast<float>(s) * (static_cast<float>(v) / 256.0f));
  return s * (v / 256.0);
}

template <typename T>
std::vector<double> Values(const std::string& bytes) {
  const std::vector<T> v = test::AsSamples<T>(bytes);
  return std::vector<double>(v.begin(), v.end());
}

std::vector<double> Samples(const std::string& raw, const std::string& bytes) {
  if (raw == "u8") return Values<std::uint8_t>(bytes);
  if (raw == "s16le") return Values<std::int16_t>(bytes);
  if (raw == "s32le") return Values<std::int32_t>(bytes);
  if (raw == "f32le") return Values<float>(bytes);
  return Values<double>(bytes);
}

struct TVolumeCase {
  const char* file;  // its decoder's sample format in the name
  const char* codec;  // an encoder taking that format packed, so nothing else changes the samples
  const char* raw;
  int volume;
};

TEST_F(AudioPathTest, VolumeScalesEverySampleFormat) {
  const TVolumeCase cases[] = {
      {"vol_u8.wav", "pcm_u8", "u8", 200},
      {"vol_s16.wav", "pcm_s16le", "s16le", 200},
      {"vol_s16.wav", "pcm_s16le", "s16le", 1000},  // clips at the limits
      {"vol_s32.wav", "pcm_s32le", "s32le", 200},
      {"vol_s32.wav", "pcm_s32le", "s32le", 1000},
      {"vol_flt.wav", "pcm_f32le", "f32le", 200},
      {"vol_dbl.wav", "pcm_f64le", "f64le", 600},
      // Planar decoders: 16-bit (mp2) and float (mp3).
      {"vol_s16p.mp2", "pcm_s16le", "s16le", 200},
      {"audio.mp3", "pcm_f32le", "f32le", 200},
  };
  for (const TVolumeCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -vol " + std::to_string(c.volume));
    const std::string out = dir / "vol.wav";
    ASSERT_EQ(Run(MediaFile(c.file), "-vol " + std::to_string(c.volume) + " -c:a " + c.codec, out), "");
    const std::vector<double> in = Samples(c.raw, test::DecodedAudio(MediaFile(c.file), c.raw));
    const std::vector<double> got = Samples(c.raw, test::DecodedAudio(out, c.raw));
    ASSERT_GT(in.size(), 1000u);
    ASSERT_EQ(got.size(), in.size());
    const double top = std::string(c.raw) == "s16le" ? 32767 : INT32_MAX;
    std::size_t wrong = 0, atLimit = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      wrong += got[i] != Scaled(c.raw, in[i], c.volume);
      atLimit += got[i] == top;
    }
    EXPECT_EQ(wrong, 0u);
    if (c.volume == 1000) {
      EXPECT_GT(atLimit, 100u);  // the loud tone reaches the limits
    }
  }
  // The example of the rule: a 16-bit 1000 at -vol 200 becomes 781.
  EXPECT_EQ(Scaled("s16le", 1000, 200), 781);
}

TEST_F(AudioPathTest, AsyncInsertsTheLeadingSilence) {
  // late_audio.mkv: the sound starts 0.5 s after the picture (and the file).
  const std::string synced = dir / "synced.wav";
  ASSERT_EQ(Run(MediaFile("late_audio.mkv"), "-map 0:1 -async 1 -c:a pcm_s16le", synced), "");
  EXPECT_TRUE(Logged(TLogLevel::llVerbose, "adding 22050 audio samples of silence")) << LogDump();
  const std::vector<std::int16_t> s = test::AsSamples<std::int16_t>(test::DecodedAudio(synced, "s16le"));
  ASSERT_EQ(s.size(), 44100u + 22050u);
  EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 22050, [](std::int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::any_of(s.begin() + 22050, s.begin() + 22150, [](std::int16_t v) { return v != 0; }));

  // Without a sync method the sound follows its own clock: nothing added.
  const std::string plain = dir / "plain.wav";
  ASSERT_EQ(Run(MediaFile("late_audio.mkv"), "-map 0:1 -c:a pcm_s16le", plain), "");
  const std::vector<std::int16_t> p = test::AsSamples<std::int16_t>(test::DecodedAudio(plain, "s16le"));
  ASSERT_EQ(p.size(), 44100u);
  EXPECT_TRUE(std::any_of(p.begin(), p.begin() + 100, [](std::int16_t v) { return v != 0; }));
}

// Sound whose times jump far ahead (a recording resumed hours later, or times
// beyond what an int of samples holds): -async fills at most a minute of the
// gap with silence, says so, and leaves the rest as a gap in the times; the
// job neither fails nor asks for gigabytes.
TEST_F(AudioPathTest, AsyncFillsAtMostAMinuteOfAJumpAhead) {
  for (const int jump : {3 * 3600, 100000}) {
    SCOPED_TRACE(jump);
    // One second of 44.1 kHz mono whose second half comes `jump` seconds late.
    const std::string in = dir / "jump.mkv";
    test::Capture("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -af "
                  "'asetpts=if(gte(T\\,0.5)\\,PTS+" + std::to_string(jump) + "/TB\\,PTS)' -c:a pcm_s16le '" + in +
                  "'");
    const test::TMediaSummary src = test::ReadMedia(in);
    ASSERT_TRUE(src.opened);
    ASSERT_GT(src.packets[0].back().pts_us, std::int64_t{jump} * 1000000);

    const std::string wav = dir / "out.wav";
    ASSERT_EQ(Run(in, "-async 1 -c:a pcm_s16le", wav), "");
    const std::string said = LogDump();
    EXPECT_NE(said.find(" audio samples of silence, limited to 2646000"), std::string::npos) << said;
    // The second, and one minute of silence where it jumps (after the frame
    // of 1024 samples that starts before half a second).
    const std::vector<std::int16_t> s = test::AsSamples<std::int16_t>(test::DecodedAudio(wav, "s16le"));
    ASSERT_EQ(s.size(), 44100u + 2646000u);
    EXPECT_TRUE(std::all_of(s.begin() + 22528, s.begin() + 22528 + 2646000, [](std::int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::any_of(s.end() - 100, s.end(), [](std::int16_t v) { return v != 0; }));

    // In a container with times, the sound after the gap keeps its own.
    const std::string mkv = dir / "out.mkv";
    ASSERT_EQ(Run(in, "-async 1 -c:a pcm_s16le", mkv), "");
    const test::TMediaSummary got = test::ReadMedia(mkv);
    ASSERT_TRUE(got.opened);
    EXPECT_NEAR(static_cast<double>(got.packets[0].back().pts_us) / 1e6,
                static_cast<double>(src.packets[0].back().pts_us) / 1e6, 0.1);
  }
}

// Swings of channel 0 of interleaved 16-bit samples between well above and
// well below zero (the tones have an amplitude of 4096; coding noise near
// zero does not count).
int Crossings(const std::vector<std::int16_t>& s, int channels) {
  int n = 0, side = 0;
  for (std::size_t i = 0; i < s.size(); i += static_cast<std::size_t>(channels)) {
    const int now = s[i] > 1500 ? 1 : s[i] < -1500 ? -1 : 0;
    if (now != 0 && now != side) {
      n += side != 0;
      side = now;
    }
  }
  return n;
}

TEST_F(AudioPathTest, ResamplesAndFollowsARateChange) {
  // 0.5 s of 440 Hz stereo at 48 kHz, to 44.1 kHz: same length, same pitch.
  const std::string out = dir / "44k.wav";
  ASSERT_EQ(Run(MediaFile("stereo48.wav"), "-ar 44100 -c:a pcm_s16le", out), "");
  EXPECT_EQ(test::ProbeStream(out, "a:0", "sample_rate,channels").at("sample_rate"), "44100");
  const std::vector<std::int16_t> s = test::AsSamples<std::int16_t>(test::DecodedAudio(out, "s16le"));
  EXPECT_NEAR(static_cast<double>(s.size()) / 2, 22050, 50);
  EXPECT_NEAR(Crossings(s, 2), 440, 4);

  // 0.5 s at 44.1 kHz then 0.5 s at 48 kHz: a new resampler at the change.
  const std::string changed = dir / "changed.wav";
  ASSERT_EQ(Run(MediaFile("ratechange.mp2"), "-ar 44100 -c:a pcm_s16le", changed), "");
  EXPECT_TRUE(Logged(TLogLevel::llInfo,
                     "Input stream #0:0 frame changed from rate:44100 fmt:s16p ch:1 to rate:48000 fmt:s16p ch:1"))
      << LogDump();
  const std::vector<std::int16_t> c = test::AsSamples<std::int16_t>(test::DecodedAudio(changed, "s16le"));
  EXPECT_NEAR(static_cast<double>(c.size()) / 44100, 1.0, 0.06);
  EXPECT_NEAR(Crossings(c, 1), 880, 12);
}

}  // namespace
}  // namespace qv
