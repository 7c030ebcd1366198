// The analysis on sample buffers made here: speech-like bursts of noise at
// 48 kHz, cut and averaged down to 8 kHz, so that an offset may fall between
// the analysis samples and is known to 1/48000 s.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "TestSupport.h"
#include "sync/SyncAnalysis.h"

namespace qv::sync {
namespace {

constexpr int kSource = 48000, kRate = 8000, kDown = kSource / kRate;

// Syllables of filtered noise, 80..300 ms, with pauses between some.
std::vector<float> Babble(double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::normal_distribution<float> n(0, 1);
  std::vector<float> x(static_cast<std::size_t>(seconds * kSource));
  std::size_t i = 0;
  float lp = 0, hp = 0;
  while (i < x.size()) {
    const std::size_t len = static_cast<std::size_t>((0.08 + 0.22 * u(gen)) * kSource);
    const float amp = 0.1f + 0.4f * u(gen);
    const float tone = 0.2f + 0.7f * u(gen);  // brighter or darker syllables
    for (std::size_t k = 0; k < len && i < x.size(); ++k, ++i) {
      lp += tone * (n(gen) - lp);
      const float env = std::sin(static_cast<float>(M_PI) * static_cast<float>(k) / static_cast<float>(len));
      x[i] = amp * env * (lp - hp);
      hp += 0.01f * (lp - hp);
    }
    if (u(gen) < 0.3f) i += static_cast<std::size_t>(0.2 * u(gen) * kSource);
  }
  return x;
}

// `seconds` from source sample `start`, at the analysis rate; `stretch` reads
// the source that much faster (a recorder whose clock runs fast).
std::vector<float> Cut(const std::vector<float>& x, long start, double seconds, double stretch = 1.0) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t n = 0; n < out.size(); ++n) {
    float s = 0;
    for (int k = 0; k < kDown; ++k) {
      const double at = static_cast<double>(start) + static_cast<double>(n * kDown + k) * stretch;
      const std::size_t i = static_cast<std::size_t>(at);
      const double f = at - static_cast<double>(i);
      if (i + 1 < x.size()) s += static_cast<float>((1 - f) * x[i] + f * x[i + 1]);
    }
    out[n] = s / kDown;
  }
  return out;
}

struct TPair {
  std::vector<float> Camera, Recording;
};

// The recording starts `offset` source samples after the camera.
TPair Pair(const std::vector<float>& x, long offset, double seconds, double stretch = 1.0,
           double recordingSeconds = 0) {
  return {Cut(x, std::max(0L, -offset), seconds),
          Cut(x, std::max(0L, offset), recordingSeconds > 0 ? recordingSeconds : seconds, stretch)};
}

struct TOffsetCase {
  long Offset;  // source samples
  double Seconds;
  double RecordingSeconds = 0;  // 0: as long as the camera's
};

void PrintTo(const TOffsetCase& c, std::ostream* os) {
  *os << c.Offset << " samples of 48 kHz, " << c.Seconds << " s";
  if (c.RecordingSeconds > 0) *os << " against " << c.RecordingSeconds << " s";
}

class SyncOffsets : public ::testing::TestWithParam<TOffsetCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadSystemLibraries()); }
};

// The FFT is the library's.
class SyncSamples : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadSystemLibraries()); }
};

// Either sign, between analysis samples, up to most of the shorter sound.
TEST_P(SyncOffsets, FoundToAFractionOfASample) {
  const TOffsetCase c = GetParam();
  const std::vector<float> x =
      Babble(std::max(c.Seconds, c.RecordingSeconds) + std::abs(c.Offset) / double(kSource) + 1, 5);
  const TPair p = Pair(x, c.Offset, c.Seconds, 1.0, c.RecordingSeconds);
  const TSyncResult r = AnalyzeSamples(p.Camera, p.Recording, kRate, {});
  ASSERT_TRUE(r.Accepted) << r.Reason;
  EXPECT_NEAR(r.Offset, static_cast<double>(c.Offset) / kSource, 0.0001);
  EXPECT_EQ(r.DriftPpm, 0);
  EXPECT_GT(r.Confidence, 0.8);
  EXPECT_EQ(r.WindowsAgreeing, r.Windows);
}

INSTANTIATE_TEST_SUITE_P(Table, SyncOffsets,
                         ::testing::Values(TOffsetCase{0, 20}, TOffsetCase{24007, 20}, TOffsetCase{-153601, 20},
                                           TOffsetCase{3 * 48000 + 5, 20},
                                           // 14 s of a 20 s sound: 6 s left in common
                                           TOffsetCase{14 * 48000 + 3, 20}, TOffsetCase{-14 * 48000 - 1, 20},
                                           // a short camera clip inside a long recording, and the reverse
                                           TOffsetCase{-25 * 48000 - 7, 12, 45}, TOffsetCase{9 * 48000 + 2, 40, 8}));

// A different gain, the recording lagging 40 ppm behind the camera's clock.
TEST_F(SyncSamples, FortyPpmMeasuredAndTheOffsetHoldsAtBothEnds) {
  const double seconds = 150, stretch = 1.00004;
  const long offset = 2 * 48000 + 17;
  const std::vector<float> x = Babble(seconds + 4, 9);
  TPair p = Pair(x, offset, seconds, stretch);
  for (float& v : p.Recording) v *= 0.1f;
  const TSyncResult r = AnalyzeSamples(p.Camera, p.Recording, kRate, {});
  ASSERT_TRUE(r.Accepted) << r.Reason;
  EXPECT_NEAR(r.DriftPpm, 40, 2);
  const double truth0 = static_cast<double>(offset) / kSource;
  const double end = seconds - 5;  // recording time near its end
  EXPECT_NEAR(r.Offset, truth0, 0.0005);
  EXPECT_NEAR(r.Offset + (1 + r.DriftPpm * 1e-6) * end, truth0 + stretch * end, 0.0005);
}

// The same sound without drift gets no correction, though the fit's slope is never exactly 0.
TEST_F(SyncSamples, NoDriftNoCorrection) {
  const std::vector<float> x = Babble(125, 9);
  const TPair p = Pair(x, -48000 * 3, 120);
  const TSyncResult r = AnalyzeSamples(p.Camera, p.Recording, kRate, {});
  ASSERT_TRUE(r.Accepted) << r.Reason;
  EXPECT_EQ(r.DriftPpm, 0);
  EXPECT_LT(std::abs(r.MeasuredDriftPpm), 2);
}

struct TRefusal {
  const char* Name;
  std::vector<float> Camera, Recording;
  const char* Reason;  // a word the reason must contain
  TSyncRefusal Code = TSyncRefusal::None;  // None: any refusal
};

std::vector<TRefusal> Refusals() {
  const std::vector<float> a = Babble(31, 1), b = Babble(31, 2);
  std::vector<TRefusal> t;
  t.push_back({"unrelated", Cut(a, 0, 30), Cut(b, 0, 30), ""});
  t.push_back({"silent video sound", std::vector<float>(30 * kRate, 0.0f), Cut(a, 0, 30), "silent", TSyncRefusal::VideoSilent});
  t.push_back({"silent recording", Cut(a, 0, 30), std::vector<float>(30 * kRate, 0.0f), "silent", TSyncRefusal::AudioSilent});
  // Noise at -70 dBFS: there, but nothing to hear.
  std::vector<float> faint = Cut(Babble(31, 3), 0, 30);
  for (float& v : faint) v *= 0.0005f;
  t.push_back({"near-silent video sound", faint, Cut(a, 0, 30), "silent", TSyncRefusal::VideoSilent});
  // One second of sound, over and over: every whole second fits as well.
  const std::vector<float> second(a.begin(), a.begin() + kSource);
  std::vector<float> loop;
  for (int i = 0; i < 32; ++i) loop.insert(loop.end(), second.begin(), second.end());
  t.push_back({"repeating", Cut(loop, 0, 30), Cut(loop, kSource * 3 / 2 + 480, 25), "ambiguous", TSyncRefusal::Ambiguous});
  t.push_back({"too short", Cut(a, 0, 30), Cut(a, 0, 3), "short", TSyncRefusal::TooShort});
  return t;
}

TEST_F(SyncSamples, WeakOrAmbiguousMatchesAreRefusedWithAReason) {
  for (const TRefusal& c : Refusals()) {
    SCOPED_TRACE(c.Name);
    const TSyncResult r = AnalyzeSamples(c.Camera, c.Recording, kRate, {});
    EXPECT_FALSE(r.Accepted) << "offset " << r.Offset << " confidence " << r.Confidence;
    EXPECT_FALSE(r.Reason.empty());
    EXPECT_NE(r.Reason.find(c.Reason), std::string::npos) << r.Reason;
    EXPECT_NE(r.Refusal, TSyncRefusal::None);
    if (c.Code != TSyncRefusal::None) {
      EXPECT_EQ(r.Refusal, c.Code) << r.Reason;
    }
    EXPECT_LT(r.Confidence, 0.5);
  }
}

TEST_F(SyncSamples, StopAndProgress) {
  const std::vector<float> x = Babble(41, 4);
  const TPair p = Pair(x, 48000, 40);
  std::vector<double> seen;
  TSyncOptions o;
  o.OnProgress = [&](double f) { seen.push_back(f); };
  const TSyncResult done = AnalyzeSamples(p.Camera, p.Recording, kRate, o);
  ASSERT_TRUE(done.Accepted) << done.Reason;
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);

  // Stopped once the first progress is out: no offset, the reason says so.
  bool stop = false;
  o.OnProgress = [&](double) { stop = true; };
  o.Stopped = [&] { return stop; };
  const TSyncResult stopped = AnalyzeSamples(p.Camera, p.Recording, kRate, o);
  EXPECT_TRUE(stopped.Stopped);
  EXPECT_FALSE(stopped.Accepted);
  EXPECT_EQ(stopped.Reason, "Stopped.");
  EXPECT_EQ(stopped.Refusal, TSyncRefusal::Stopped);
}

}  // namespace
}  // namespace qv::sync
