/*
 * Finds the time offset, and optionally a clock drift, that lines a separate audio recording up
 * with a video's sound. AnalyzeSync decodes both sounds to mono on two threads while the calling
 * thread reports their progress. It then passes the samples to AnalyzeSamples and shifts the
 * result by each sound's start. AnalyzeSamples correlates per-band onset envelopes at 10 ms hops
 * over every lag to get a coarse offset and a measure of how unique it is. It then refines the
 * offset with whitened sample-level correlations in up to 32 windows along the overlap, fits a
 * line through the windows that agree, and accepts or refuses the result from peak-to-noise,
 * ambiguity and agreement scores.
 */
#include "sync/SyncAnalysis.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/FFLoad.h"
#include "sync/RealFft.h"

namespace qv::sync {
namespace {

using TClock = std::chrono::steady_clock;
double Since(TClock::time_point t) { return std::chrono::duration<double>(TClock::now() - t).count(); }

// Every call passes three doubles, so a format may use at most three floating-point conversions;
// integers such as window counts are passed as doubles and printed with %.0f. Output longer than
// 255 characters is cut.
std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// Compared against an RMS, or as its square against a frame's mean power.
constexpr float kSilentRms = 1e-3f;  // -60 dBFS: below it a stretch counts as silence
// Envelope bands: a microphone that loses some of them still leaves the others.
constexpr double kBandEdgesHz[] = {100, 300, 600, 1200, 2400, 4000};
// kBands must be one less than the number of edges, because band b ends at edge b+1.
constexpr int kBands = 5;
constexpr double kHopSeconds = 0.01;
// The frame length is rounded up to a power of two: at 48 kHz, 1536 samples becomes a 2048-point
// FFT with a 480-sample hop.
constexpr double kFrameSeconds = 0.032;
// Peaks closer than this to the best belong to it (echoes, the envelope's own smear).
constexpr double kMainLobeSeconds = 0.25;
constexpr double kWindowSeconds = 4;
constexpr double kWindowSpacingSeconds = 6;
// Windows of 4 s, one per 6 s of overlap, and at most 32 of them.
constexpr int kMaxWindows = 32;
constexpr double kMaxDriftPpm = 300;  // what the window search and the fit allow
// Windows agree with a line when they lie within 1 ms of it, which is 48 samples at 48 kHz.
constexpr double kAgreeSeconds = 0.001;
constexpr double kWindowMinScore = 8;  // window peak / its noise floor

std::vector<float> Hann(int n) {
  std::vector<float> w(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    w[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / n));
  return w;
}

double Rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  // Empty input gives 0 instead of dividing by zero.
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// The noise floor of a correlation: a robust sigma of its values.
double NoiseFloor(std::vector<float> values) {
  // Takes the median absolute value times 1.4826, which estimates sigma for Gaussian noise. For
  // example, {1, −2, 3} has a median absolute value of 2, giving 2.965. The vector is taken by
  // value because nth_element reorders it.
  if (values.empty()) return 0;
  for (float& v : values) v = std::fabs(v);
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return 1.4826 * *mid;
}

// Vertex of the parabola through three points around a peak, -0.5..0.5.
double Parabolic(double left, double centre, double right) {
  const double den = left - 2 * centre + right;
  // A zero or positive curvature is no maximum, so the peak stays put. For example, with 1, 3, 2
  // the denominator is −3 and the vertex lies 0.5 × (1 − 2) / −3 ≈ +0.17 of a step to the right.
  if (den >= 0) return 0;
  return std::clamp(0.5 * (left - right) / den, -0.5, 0.5);
}

// Per band, the frame-to-frame change of the log energy: independent of gain
// and of the microphone's response within the band.
struct TEnvelope {
  std::vector<std::vector<float>> Bands;
  int Frames = 0;
  double ActiveSeconds = 0;
};

TEnvelope MakeEnvelope(std::span<const float> x, int rate) {
  TEnvelope env;
  const int hop = std::max(1, static_cast<int>(std::lround(kHopSeconds * rate)));
  const int size = FftSizeFor(static_cast<std::size_t>(kFrameSeconds * rate));
  // Sound shorter than one FFT frame gives Frames = 0 and ActiveSeconds = 0, which the caller then
  // refuses as silent.
  if (x.size() < static_cast<std::size_t>(size)) return env;
  // For example, 10 s at 48 kHz is 480000 samples; with size 2048 and hop 480 this gives (480000 −
  // 2048) / 480 + 1 = 996 frames.
  env.Frames = static_cast<int>((x.size() - static_cast<std::size_t>(size)) / static_cast<std::size_t>(hop)) + 1;
  const std::size_t frames = static_cast<std::size_t>(env.Frames);
  int lo[kBands], hi[kBands];
  for (int b = 0; b < kBands; ++b) {
    // Hz to bin is Hz × size / rate. At 48 kHz with size 2048, 100 Hz gives ceil(4.27) = 5 and 300
    // Hz gives 12. Bands are half-open [lo, hi), and lo of at least 1 skips DC.
    lo[b] = std::max(1, static_cast<int>(std::ceil(kBandEdgesHz[b] * size / rate)));
    hi[b] = std::min(size / 2, static_cast<int>(kBandEdgesHz[b + 1] * size / rate));
  }
  TRealFft fft(size);
  auto in = NewRealBuffer(static_cast<std::size_t>(size));
  auto out = NewComplexBuffer(static_cast<std::size_t>(size / 2 + 1));
  const std::vector<float> window = Hann(size);
  env.Bands.assign(kBands, std::vector<float>(frames));
  std::size_t active = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    const float* src = x.data() + k * static_cast<std::size_t>(hop);
    double power = 0;
    for (int i = 0; i < size; ++i) {
      power += static_cast<double>(src[i]) * src[i];
      in[static_cast<std::size_t>(i)] = src[i] * window[static_cast<std::size_t>(i)];
    }
    // Activity is judged on the unwindowed samples, as a mean square against kSilentRms squared.
    if (power / size > static_cast<double>(kSilentRms) * kSilentRms) ++active;
    fft.Forward(in.get(), out.get());
    for (int b = 0; b < kBands; ++b) {
      float e = 0;
      for (int i = lo[b]; i < hi[b]; ++i)
        e += out[static_cast<std::size_t>(i)].re * out[static_cast<std::size_t>(i)].re +
             out[static_cast<std::size_t>(i)].im * out[static_cast<std::size_t>(i)].im;
      env.Bands[static_cast<std::size_t>(b)][k] = e;
    }
  }
  // Counts each active frame as one hop, not as a whole frame length.
  env.ActiveSeconds = static_cast<double>(active) * hop / rate;
  for (auto& band : env.Bands) {
    double mean = 0;
    for (float e : band) mean += e;
    mean /= static_cast<double>(frames);
    // The floor keeps quiet stretches and the noise in them from dominating.
    const double floor = 1e-3 * mean + 1e-20;
    double prev = std::log(band[0] + floor), sum = 0, sum2 = 0;
    // The first frame has no predecessor, so its change is set to 0.
    band[0] = 0;
    for (std::size_t k = 1; k < frames; ++k) {
      const double cur = std::log(band[k] + floor);
      band[k] = static_cast<float>(cur - prev);
      prev = cur;
      sum += band[k];
      sum2 += static_cast<double>(band[k]) * band[k];
    }
    // Standardizes each band over all frames, including the zeroed first one. A constant band (sd
    // 0) becomes all zeros and so adds nothing to the correlation.
    const double m = sum / static_cast<double>(frames);
    const double sd = std::sqrt(std::max(sum2 / static_cast<double>(frames) - m * m, 0.0));
    for (float& v : band) v = sd > 0 ? static_cast<float>((v - m) / sd) : 0.0f;
  }
  return env;
}

struct TCoarse {
  bool Found = false;
  double Lag = 0;  // frames: reference frame = recording frame + Lag
  double Peak = 0, Second = 0, SecondLag = 0, Noise = 0;
  double Ratio = 1;  // next-best / best, the worse of the whitened and the plain correlation
};

// Whitened cross-correlation of the envelopes, summed over bands, at every
// lag that leaves minOverlap frames in common.
TCoarse CoarseSearch(const TEnvelope& ref, const TEnvelope& rec, int minOverlap, int mainLobe) {
  TCoarse r;
  const int la = ref.Frames, lb = rec.Frames;
  // Keeps at least minOverlap frames in common. For example, with la = 1000, lb = 600 and
  // minOverlap = 300, lags run from −300 to 700.
  const int lagLo = -(lb - minOverlap), lagHi = la - minOverlap;
  if (la <= 0 || lb <= 0 || lagLo > lagHi) return r;
  // At least la + lb points, so the circular correlation's lags in range do not wrap into each
  // other.
  const int n = FftSizeFor(static_cast<std::size_t>(la + lb));
  const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
  TRealFft fft(n);
  auto buf = NewRealBuffer(static_cast<std::size_t>(n));
  // These start zeroed, which the += into `cross` below relies on.
  auto a = NewComplexBuffer(bins), b = NewComplexBuffer(bins), cross = NewComplexBuffer(bins);
  for (int band = 0; band < kBands; ++band) {
    auto load = [&](const std::vector<float>& v) {
      // Zero-pads each envelope up to n.
      std::fill(buf.get(), buf.get() + n, 0.0f);
      std::copy(v.begin(), v.end(), buf.get());
    };
    load(ref.Bands[static_cast<std::size_t>(band)]);
    fft.Forward(buf.get(), a.get());
    load(rec.Bands[static_cast<std::size_t>(band)]);
    fft.Forward(buf.get(), b.get());
    for (std::size_t i = 0; i < bins; ++i) {
      // Computes A · conj(B). Its inverse peaks at the lag where reference frame = recording frame
      // + lag, and the sum runs over all bands.
      cross[i].re += a[i].re * b[i].re + a[i].im * b[i].im;
      cross[i].im += a[i].im * b[i].re - a[i].re * b[i].im;
    }
  }
  // The plain correlation first: whitening lifts the empty bins of a periodic
  // sound and can make one of its equal peaks stand out; unwhitened they stay equal.
  auto plainBins = NewComplexBuffer(bins);
  // Inverse overwrites its input, so the plain correlation works on a copy of the cross spectrum.
  std::copy(cross.get(), cross.get() + bins, plainBins.get());
  auto plain = NewRealBuffer(static_cast<std::size_t>(n));
  fft.Inverse(plainBins.get(), plain.get());
  double meanMag = 0;
  for (std::size_t i = 0; i < bins; ++i) meanMag += std::hypot(cross[i].re, cross[i].im);
  meanMag /= static_cast<double>(bins);
  for (std::size_t i = 0; i < bins; ++i) {
    // Brings every bin to about unit magnitude. The 1e-3 × mean term keeps near-empty bins from
    // being blown up from nothing.
    const float w = static_cast<float>(1.0 / (std::hypot(cross[i].re, cross[i].im) + 1e-3 * meanMag + 1e-30));
    cross[i].re *= w;
    cross[i].im *= w;
  }
  fft.Inverse(cross.get(), buf.get());
  // Negative lags wrap to the end of the buffer: lag −3 reads index n − 3.
  auto at = [&](int lag) { return buf[static_cast<std::size_t>((lag + n) % n)]; };
  // As a z-score of the frames in common: the chance peaks of short overlaps
  // stay below a real match, the equal peaks of a repeating sound do not.
  auto plainAt = [&](int lag) {
    // For example, with la = 1000, lb = 600 and lag = 700 there are min(1000, 1300) − 700 = 300
    // frames in common.
    const int common = std::min(la, lag + lb) - std::max(0, lag);
    return plain[static_cast<std::size_t>((lag + n) % n)] / std::sqrt(static_cast<double>(std::max(common, 1)));
  };

  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(lagHi - lagLo + 1));
  int best = lagLo;
  for (int lag = lagLo; lag <= lagHi; ++lag) {
    values.push_back(at(lag));
    // On ties, the first (most negative) lag wins.
    if (at(lag) > at(best)) best = lag;
  }
  int second = best;
  float secondValue = -1e30f;
  for (int lag = lagLo; lag <= lagHi; ++lag)
    if (std::abs(lag - best) > mainLobe && at(lag) > secondValue) {
      secondValue = at(lag);
      second = lag;
    }
  double plainBest = 0;
  // The plain peak is taken within ±2 frames of the whitened one, since the two correlations may
  // peak a frame or two apart.
  for (int lag = std::max(lagLo, best - 2); lag <= std::min(lagHi, best + 2); ++lag)
    plainBest = std::max(plainBest, plainAt(lag));
  double plainSecond = 0;
  int plainSecondLag = best;
  for (int lag = lagLo; lag <= lagHi; ++lag)
    if (std::abs(lag - best) > mainLobe && plainAt(lag) > plainSecond) {
      plainSecond = plainAt(lag);
      plainSecondLag = lag;
    }
  r.Found = true;
  r.Peak = at(best);
  r.Second = second == best ? 0.0 : std::max(0.0f, secondValue);
  r.SecondLag = second;
  r.Noise = NoiseFloor(std::move(values));
  r.Lag = best;
  // Refines the peak only when both neighbours are inside the searched range.
  if (best > lagLo && best < lagHi) r.Lag += Parabolic(at(best - 1), at(best), at(best + 1));
  r.Ratio = r.Peak > 0 ? r.Second / r.Peak : 1.0;
  const double plainRatio = plainBest > 0 ? plainSecond / plainBest : 1.0;
  // The larger, worse ratio wins, and SecondLag follows whichever correlation set it.
  if (plainRatio > r.Ratio) {
    r.Ratio = plainRatio;
    r.SecondLag = plainSecondLag;
  }
  return r;
}

struct TWindow {
  double Time = 0;    // recording samples, the window's centre
  double Offset = 0;  // samples: reference = recording + Offset
  double Score = 0;   // peak / noise floor
  bool Sounding = false;
};

// Matches one stretch of the recording against the reference around a guess,
// on the samples, whitened.
class TWindowMatcher {
 public:
  TWindowMatcher(std::span<const float> ref, std::span<const float> rec, int rate, int length, int margin)
      : FRef(ref),
        FRec(rec),
        FLength(length),
        FMargin(margin),
        FFft(FftSizeFor(static_cast<std::size_t>(length + 2 * margin))),
        FTaper(Hann(length)),
        FLowBin(static_cast<std::size_t>(std::ceil(100.0 * FFft.Size() / rate))) {
    const std::size_t n = static_cast<std::size_t>(FFft.Size());
    FBufA = NewRealBuffer(n);
    FBufB = NewRealBuffer(n);
    FA = NewComplexBuffer(n / 2 + 1);
    FB = NewComplexBuffer(n / 2 + 1);
  }

  TWindow Match(long start, long guess) {
    const std::size_t n = static_cast<std::size_t>(FFft.Size());
    const std::size_t bins = n / 2 + 1;
    TWindow w;
    // The centre in recording samples is what Fit and Inliers use as time.
    w.Time = static_cast<double>(start) + FLength / 2.0;
    std::fill(FBufA.get(), FBufA.get() + n, 0.0f);
    std::fill(FBufB.get(), FBufB.get() + n, 0.0f);
    const std::span<const float> rec = FRec.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(FLength));
    for (int i = 0; i < FLength; ++i)
      FBufB[static_cast<std::size_t>(i)] = rec[static_cast<std::size_t>(i)] * FTaper[static_cast<std::size_t>(i)];
    // The reference stretch starts margin samples before the guessed position, so correlation
    // index t means an offset of guess + t − margin. Parts outside the reference stay zero, and
    // only the recording is tapered.
    const long refStart = start + guess - FMargin;
    const long refCount = FLength + 2L * FMargin;
    const long from = std::max(0L, refStart), to = std::min(static_cast<long>(FRef.size()), refStart + refCount);
    for (long i = from; i < to; ++i) FBufA[static_cast<std::size_t>(i - refStart)] = FRef[static_cast<std::size_t>(i)];
    // Both the recording window and the overlapping reference part must exceed −60 dBFS. A silent
    // window skips the FFTs and keeps a Score of 0.
    w.Sounding = Rms(rec) > kSilentRms && to > from &&
                 Rms(FRef.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))) > kSilentRms;
    if (!w.Sounding) return w;
    FFft.Forward(FBufA.get(), FA.get());
    FFft.Forward(FBufB.get(), FB.get());
    double meanMag = 0;
    for (std::size_t i = 0; i < bins; ++i) {
      // A · conj(B) is written back into FA in place.
      const float re = FA[i].re * FB[i].re + FA[i].im * FB[i].im;
      const float im = FA[i].im * FB[i].re - FA[i].re * FB[i].im;
      FA[i].re = re;
      FA[i].im = im;
      meanMag += std::hypot(re, im);
    }
    meanMag /= static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) {
      // Hum and rumble say nothing about where the sound is.
      const float wgt =
          i < FLowBin ? 0.0f : static_cast<float>(1.0 / (std::hypot(FA[i].re, FA[i].im) + 1e-3 * meanMag + 1e-30));
      FA[i].re *= wgt;
      FA[i].im *= wgt;
    }
    FFft.Inverse(FA.get(), FBufA.get());
    const float* c = FBufA.get();
    int best = 0;
    // Searching only indices 0..2·margin stays clear of circular wrap, because the FFT holds
    // length + 2·margin. The absolute value lets a polarity-inverted recording still match.
    for (int t = 1; t <= 2 * FMargin; ++t)
      if (std::fabs(c[t]) > std::fabs(c[best])) best = t;
    // The sign turns a negative peak into a maximum before the parabola is fitted.
    const double sign = c[best] < 0 ? -1.0 : 1.0;
    double frac = 0;
    if (best > 0 && best < 2 * FMargin) frac = Parabolic(sign * c[best - 1], sign * c[best], sign * c[best + 1]);
    const double noise = NoiseFloor(std::vector<float>(c, c + 2 * FMargin + 1));
    w.Score = noise > 0 ? std::fabs(c[best]) / noise : 0.0;
    // For example, guess 48000, margin 2000, best 2010 and frac 0.3 give an offset of 48010.3.
    w.Offset = static_cast<double>(guess) + best - FMargin + frac;
    return w;
  }

 private:
  std::span<const float> FRef, FRec;
  int FLength, FMargin;
  TRealFft FFft;
  std::vector<float> FTaper;
  std::size_t FLowBin;
  TFftBuffer<float> FBufA, FBufB;
  TFftBuffer<AVComplexFloat> FA, FB;
};

struct TLine {
  double Intercept = 0, Slope = 0;  // offset = Intercept + Slope * time (samples)
  double At(double t) const { return Intercept + Slope * t; }
};

// Weighted least squares; flat through the mean when the points are too few
// or do not spread.
TLine Fit(const std::vector<TWindow>& ws, const std::vector<std::size_t>& use) {
  double sw = 0, st = 0, so = 0;
  for (std::size_t i : use) {
    // Each window's Score serves as its weight.
    sw += ws[i].Score;
    st += ws[i].Score * ws[i].Time;
    so += ws[i].Score * ws[i].Offset;
  }
  TLine l;
  if (sw <= 0) return l;
  const double mt = st / sw, mo = so / sw;
  double stt = 0, sto = 0;
  for (std::size_t i : use) {
    stt += ws[i].Score * (ws[i].Time - mt) * (ws[i].Time - mt);
    sto += ws[i].Score * (ws[i].Time - mt) * (ws[i].Offset - mo);
  }
  // A slope needs at least three points spread in time. Otherwise the line is flat at the weighted
  // mean offset, and with no points it stays at zero.
  if (use.size() >= 3 && stt > 0) l.Slope = sto / stt;
  l.Intercept = mo - l.Slope * mt;
  return l;
}

std::vector<std::size_t> Inliers(const std::vector<TWindow>& ws, const std::vector<std::size_t>& valid, const TLine& l,
                                 double tol) {
  std::vector<std::size_t> in;
  for (std::size_t i : valid)
    if (std::fabs(ws[i].Offset - l.At(ws[i].Time)) <= tol) in.push_back(i);
  return in;
}

}  // namespace

TSyncResult AnalyzeSamples(std::span<const float> reference, std::span<const float> recording, int sampleRate,
                           const TSyncOptions& options) {
  const auto started = TClock::now();
  TSyncResult r;
  const double rate = sampleRate;
  auto progress = [&](double f) {
    if (options.OnProgress) options.OnProgress(f);
  };
  // Records the stop in r, so refuse(r.Refusal, r.Reason) can pass it back unchanged.
  auto stopped = [&] {
    if (options.Stopped && options.Stopped()) {
      r.Stopped = true;
      r.Reason = "Stopped.";
      r.Refusal = TSyncRefusal::Stopped;
      return true;
    }
    return false;
  };
  // Returns a copy of r as it stands, so measures filled in so far (offset, peak-to-noise,
  // windows) come back with the refusal.
  auto refuse = [&](TSyncRefusal code, std::string why) {
    r.Accepted = false;
    r.Refusal = code;
    r.Reason = std::move(why);
    r.AnalysisSeconds = Since(started);
    return r;
  };

  try {
    // The FFTs need only libavutil, where av_tx lives.
    FFLoader().CheckLibAV({TLibrary::avUtil});
  } catch (const std::runtime_error& e) {
    return refuse(TSyncRefusal::Unreadable, e.what());
  }
  const double minOverlap = options.MinOverlapSeconds;
  // For example, a minimum overlap of 5 s at 48 kHz needs 240000 samples in each sound.
  if (reference.size() < minOverlap * rate || recording.size() < minOverlap * rate)
    return refuse(TSyncRefusal::TooShort,
                  Fmt("A sound is too short to align: %.1f s of common sound are needed.", minOverlap));

  TEnvelope ref = MakeEnvelope(reference, sampleRate);
  progress(0.3);
  TEnvelope rec = MakeEnvelope(recording, sampleRate);
  progress(0.6);
  // The stop is checked only once both envelopes are built.
  if (stopped()) return refuse(r.Refusal, r.Reason);
  // Each sound needs at least 1 s of frames above −60 dBFS.
  if (ref.ActiveSeconds < 1) return refuse(TSyncRefusal::VideoSilent, "The video's sound is silent or nearly so.");
  if (rec.ActiveSeconds < 1) return refuse(TSyncRefusal::AudioSilent, "The audio file is silent or nearly so.");

  // The same rounding as MakeEnvelope's hop, so lags in frames convert back exactly.
  const double hop = std::max(1L, std::lround(kHopSeconds * rate));
  const int minOverlapFrames = static_cast<int>(std::ceil(minOverlap * rate / hop));
  // 0.25 s of 10 ms hops is 25 frames.
  const int mainLobe = static_cast<int>(std::lround(kMainLobeSeconds * rate / hop));
  const TCoarse coarse = CoarseSearch(ref, rec, minOverlapFrames, mainLobe);
  progress(0.75);
  if (!coarse.Found) return refuse(TSyncRefusal::LittleInCommon, "The sounds have too little in common to align.");
  r.PeakToNoise = coarse.Noise > 0 ? coarse.Peak / coarse.Noise : 0;
  r.PeakRatio = std::min(1.0, coarse.Ratio);
  r.AmbiguousOffset = coarse.SecondLag * hop / rate;
  // For example, a lag of 150.4 frames × 480 / 48000 gives 1.504 s.
  r.Offset = coarse.Lag * hop / rate;

  // Windows along the overlap, matched on the samples around the coarse offset.
  const long guess = std::lround(coarse.Lag * hop);
  // Recording sample n matches reference sample n + guess. The range n0..n1 keeps both indices in
  // bounds; for example, guess −1000 gives n0 = 1000.
  const long n0 = std::max(0L, -guess);
  const long n1 = std::min(static_cast<long>(recording.size()), static_cast<long>(reference.size()) - guess);
  const long overlap = n1 - n0;
  r.OverlapSeconds = static_cast<double>(overlap) / rate;
  const int length = static_cast<int>(std::min<long>(std::lround(kWindowSeconds * rate), overlap));
  // An overlap of less than half a second cannot hold a useful window.
  if (length < rate / 2) return refuse(TSyncRefusal::LittleInCommon, "The sounds have too little in common to align.");
  // Allows 40 ms plus the full 300 ppm drift across the overlap. For example, 600 s at 48 kHz
  // gives 1920 + 8640 = 10560 samples each way.
  const int margin = static_cast<int>(std::lround(rate * 0.04 + kMaxDriftPpm * 1e-6 * static_cast<double>(overlap)));
  // For example, a 600 s overlap would ask for 100 windows and is clamped to 32.
  const int count = std::clamp(
      static_cast<int>(std::ceil(static_cast<double>(overlap) / (kWindowSpacingSeconds * rate))), 1, kMaxWindows);
  TWindowMatcher matcher(reference, recording, sampleRate, length, margin);
  std::vector<TWindow> windows;
  for (int i = 0; i < count; ++i) {
    if (stopped()) return refuse(r.Refusal, r.Reason);
    // Starts are spread evenly from n0 to n1 − length, and a single window is centred. For
    // example, count 3, overlap 100 and length 20 give offsets 0, 40 and 80 from n0.
    const long start = count == 1 ? n0 + (overlap - length) / 2 : n0 + (overlap - length) * i / (count - 1);
    windows.push_back(matcher.Match(start, guess));
    progress(0.75 + 0.25 * (i + 1) / count);
  }

  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Windows counts every sounding window; only those scoring at least 8 can vote on the line.
    if (windows[i].Sounding) ++r.Windows;
    if (windows[i].Sounding && windows[i].Score >= kWindowMinScore) valid.push_back(i);
  }
  // The line that most windows agree with: tried through every pair.
  const double tol = kAgreeSeconds * rate;
  std::vector<std::size_t> best;
  // Each pair of windows defines a line, and a == b gives a flat line through one window. Slopes
  // beyond 300 ppm are skipped, and the first line with the most inliers is kept.
  for (std::size_t a = 0; a < valid.size(); ++a)
    for (std::size_t b = a; b < valid.size(); ++b) {
      const TWindow& wa = windows[valid[a]];
      const TWindow& wb = windows[valid[b]];
      TLine l;
      if (b != a) {
        if (wb.Time == wa.Time) continue;
        l.Slope = (wb.Offset - wa.Offset) / (wb.Time - wa.Time);
        if (std::fabs(l.Slope) > kMaxDriftPpm * 1e-6) continue;
      }
      l.Intercept = wa.Offset - l.Slope * wa.Time;
      std::vector<std::size_t> in = Inliers(windows, valid, l, tol);
      if (in.size() > best.size()) best = std::move(in);
    }
  r.WindowsAgreeing = static_cast<int>(best.size());
  // Refits by least squares, gathers the inliers of the fitted line, and fits once more.
  TLine line = Fit(windows, best);
  if (!best.empty()) {
    best = Inliers(windows, valid, line, tol);
    if (!best.empty()) line = Fit(windows, best);
    r.WindowsAgreeing = static_cast<int>(best.size());
  }
  double spread = 0, sq = 0;
  double meanTime = 0;
  // The unweighted mean time of the agreeing windows, used for both the slope spread and the
  // centred offset.
  for (std::size_t i : best) meanTime += windows[i].Time / static_cast<double>(best.size());
  for (std::size_t i : best) {
    const double d = windows[i].Offset - line.At(windows[i].Time);
    sq += d * d;
    spread += (windows[i].Time - meanTime) * (windows[i].Time - meanTime);
  }
  const std::size_t k = best.size();
  // The RMS distance of the agreeing windows from the line, in milliseconds.
  r.ResidualMs = k > 0 ? std::sqrt(sq / static_cast<double>(k)) / rate * 1000 : 0;
  r.MeasuredDriftPpm = line.Slope * 1e6;
  // The slope's standard error: a drift is corrected only when clearly measured.
  const double slopeError = k > 2 && spread > 0 ? std::sqrt(sq / static_cast<double>(k - 2) / spread) : 1.0;
  // A drift is corrected only when at least four windows agree, it reaches MinDriftPpm, the slope
  // is four standard errors from zero, and the residual is at most 0.5 ms.
  const bool drift = k >= 4 && std::fabs(r.MeasuredDriftPpm) >= options.MinDriftPpm &&
                     std::fabs(line.Slope) > 4 * slopeError && r.ResidualMs <= 0.5;
  if (drift) {
    r.DriftPpm = r.MeasuredDriftPpm;
    // Intercept is the offset at recording time 0, which the drift is measured from.
    r.Offset = line.Intercept / rate;
  } else if (k > 0) {
    // Centred: what a small uncorrected drift costs is halved at the ends.
    r.Offset = line.At(meanTime) / rate;
  }

  // cz maps a peak-to-noise of 6..12 onto 0..1, ca maps a PeakRatio of 0.9..0.5 onto 0..1, and cf
  // is the share of sounding windows that agree. For example, 9, 0.7 and 1 give cbrt(0.5 × 0.5 ×
  // 1) ≈ 0.63. Any zero factor makes the confidence zero.
  const double cz = std::clamp((r.PeakToNoise - 6) / 6, 0.0, 1.0);
  const double ca = std::clamp((0.9 - r.PeakRatio) / 0.4, 0.0, 1.0);
  const double cf = r.Windows > 0 ? static_cast<double>(r.WindowsAgreeing) / r.Windows : 0.0;
  r.Confidence = std::cbrt(cz * ca * cf);
  r.AnalysisSeconds = Since(started);
  if (r.Windows == 0) return refuse(TSyncRefusal::NotBothAudible,
                                    "The sounds are not both audible where they overlap.");
  // cz < 0.25 means a peak-to-noise below 7.5.
  if (cz < 0.25) return refuse(TSyncRefusal::NoClearMatch,
                               "No clear match: the two sounds do not seem to be the same recording.");
  // ca < 0.25 means the runner-up reaches more than 0.8 of the peak.
  if (ca < 0.25)
    return refuse(
        TSyncRefusal::Ambiguous,
        Fmt("The match is ambiguous: an offset of %+.3f s fits almost as well as %+.3f s (the sound may repeat).",
            r.AmbiguousOffset, r.Offset));
  // With one sounding window, min(2, 1) = 1, so that window alone may agree.
  if (r.WindowsAgreeing < std::min(2, r.Windows) || cf < 0.5)
    return refuse(
        TSyncRefusal::DoesNotHold,
        Fmt("The match does not hold along the recording: %.0f of %.0f points agree.", r.WindowsAgreeing, r.Windows));
  if (r.Confidence < options.MinConfidence) return refuse(TSyncRefusal::Weak, Fmt("The match is weak (confidence %.2f).", r.Confidence));
  r.Accepted = true;
  // An accepted result carries no reason text.
  r.Reason.clear();
  return r;
}

TSyncResult AnalyzeSync(const std::string& videoFile, const std::string& audioFile, const TSyncOptions& options) {
  const auto started = TClock::now();
  TSyncResult r;
  // The decoding libraries, loaded and pinned for the whole run.
  constexpr TLibraries kNeeded{TLibrary::avCodec, TLibrary::avFormat, TLibrary::avUtil, TLibrary::swResample};
  try {
    FFLoader().CheckLibAV(kNeeded);
  } catch (const std::runtime_error& e) {
    r.Reason = e.what();
    r.Refusal = TSyncRefusal::Unreadable;
    return r;
  }
  // Held until return, so the libraries stay loaded while both decoding threads run.
  const TLibraryPin pin = FFLoader().Pin(kNeeded);

  // Both sounds at once; the calling thread waits for their progress and reports it.
  struct TSide {
    const std::string* File;
    int Stream;
    TMonoSound Sound;
    double Fraction = 0;
    bool Done = false;
  };
  // Index 0 is the video and index 1 the audio file; the order matters for the error reporting
  // below.
  TSide sides[2] = {{&videoFile, options.VideoStream, {}}, {&audioFile, options.AudioStream, {}}};
  std::mutex lock;  // guards sides[].Fraction, sides[].Done and changed
  std::condition_variable wake;
  bool changed = false;
  // Both decoders poll this, so when one side fails the other stops too.
  std::atomic<bool> failed{false};  // one side failed: the other need not go on
  std::atomic<bool> userStop{false};
  // Shared by both threads. userStop latches, so once a stop is seen it holds even if
  // options.Stopped changes its answer.
  const TStopPoll poll = [&] {
    if (options.Stopped && options.Stopped()) userStop = true;
    return userStop.load() || failed.load();
  };
  {
    auto run = [&](TSide& side) {
      try {
        // This progress callback runs on the decoding thread; it takes the lock and wakes the
        // waiting caller.
        side.Sound = DecodeMonoSound(*side.File, side.Stream, options.SampleRate, poll, [&](double f) {
          const std::lock_guard g(lock);
          side.Fraction = f;
          changed = true;
          wake.notify_one();
        });
      } catch (const std::exception& e) {
        side.Sound.Error = e.what();
      }
      // Set before Done is published, so the other side's next poll can see it.
      if (!side.Sound.Ok()) failed = true;
      const std::lock_guard g(lock);
      side.Done = true;
      changed = true;
      wake.notify_one();
    };
    // The jthreads are joined at the end of this block, before sides[] is read below.
    std::jthread audio(run, std::ref(sides[1]));
    std::jthread video(run, std::ref(sides[0]));
    std::unique_lock g(lock);
    try {
      while (!(sides[0].Done && sides[1].Done)) {
        // The progress handler runs with the lock released, so a slow handler does not hold up the
        // decoders' callbacks.
        wake.wait(g, [&] { return changed; });
        changed = false;
        // Decoding takes the first 80%: both sides at half gives 0.4.
        const double f = 0.8 * (sides[0].Fraction + sides[1].Fraction) / 2;
        g.unlock();
        if (options.OnProgress) options.OnProgress(f);
        g.lock();
      }
    } catch (...) {
      // A throwing progress handler: the decoders stop before the threads are joined.
      failed = true;
      throw;
    }
  }
  r.DecodeSeconds = Since(started);
  const TMonoSound& video = sides[0].Sound;
  const TMonoSound& audio = sides[1].Sound;
  // A user stop outranks any failure; sides ended by a stop report Stopped, not a failure.
  if (userStop || (options.Stopped && options.Stopped())) {
    r.Stopped = true;
    r.Reason = "Stopped.";
    r.Refusal = TSyncRefusal::Stopped;
    return r;
  }
  // The first failure is the one to tell; the other side may only have been stopped by it.
  for (const TMonoSound* s : {&video, &audio}) {
    // Sides stopped only because the other failed are skipped, and the video is checked first.
    if (s->Ok() || s->Stopped) continue;
    const bool chosen = (s == &video ? options.VideoStream : options.AudioStream) >= 0;
    // The no-sound refusals apply only to an automatic stream pick; a chosen stream that is not
    // sound is reported through its Error text.
    if (s->NoAudio && !chosen && s == &video) {
      r.Refusal = TSyncRefusal::VideoNoSound;
      r.Reason = "The video has no sound to align the audio file against.";
    } else if (s->NoAudio && !chosen) {
      r.Refusal = TSyncRefusal::AudioNoSound;
      r.Reason = "The audio file has no sound.";
    } else {
      r.Refusal = TSyncRefusal::Unreadable;
      r.Reason = s->Error;
    }
    return r;
  }

  TSyncOptions analysis = options;
  // Maps the analysis onto the last 20% of progress.
  analysis.OnProgress = [&](double f) {
    if (options.OnProgress) options.OnProgress(0.8 + 0.2 * f);
  };
  const double decodeSeconds = r.DecodeSeconds;
  // AnalyzeSamples returns a fresh result, so the decode time is saved and restored around the
  // call.
  r = AnalyzeSamples(video.Samples, audio.Samples, options.SampleRate, analysis);
  r.DecodeSeconds = decodeSeconds;
  // Each sound's first sample may not be at its file's start.
  r.Offset += video.Start - audio.Start;
  r.AmbiguousOffset += video.Start - audio.Start;
  return r;
}

}  // namespace qv::sync
