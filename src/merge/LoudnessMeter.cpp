/*
 * Implements the meter its header declares. Add takes planar float frames in order. The first
 * frame calls Start, which fixes the rate, the part length, the channel weights, the filter
 * coefficients and where the frame sits on the timeline. Run filters and squares runs of samples,
 * and Close files each finished 100 ms sum. Blocks then averages four parts in a row into block
 * powers, which GatedPower gates and PowerLoudness turns back into LUFS; the filter state and the
 * open part's sum carry over from frame to frame.
 */
#include "merge/LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

// A power of 1 gives -0.691 LUFS, and each 10 dB of power is 10 LU, so -70 LUFS maps to
// 10^(-6.9309).
double LoudnessPower(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10); }
double PowerLoudness(double power) {
  return power > 0 ? -0.691 + 10 * std::log10(power) : -std::numeric_limits<double>::infinity();
}

// Two passes: the mean of the blocks above the absolute gate sets the relative gate, and the
// result is the mean of the blocks above both gates.
double GatedPower(const std::vector<double>& powers) {
  const double absolute = LoudnessPower(-70);
  double sum = 0;
  int n = 0;
  for (double p : powers)
    if (p > absolute) sum += p, ++n;
  if (n == 0) return 0;
  // A tenth of the first pass's mean power is 10 LU below it; for example, a mean of 0.01 gates at
  // 0.001.
  const double relative = sum / n / 10;  // -10 LU
  sum = 0;
  n = 0;
  for (double p : powers)
    if (p > absolute && p > relative) sum += p, ++n;
  return n == 0 ? 0 : sum / n;
}

// Channels beyond those seen in the first frame are ignored, and frames after the first are
// assumed to have that frame's rate.
bool TLoudnessMeter::Add(const AVFrame* f, AVRational timeBase) {
  if (f->format != AV_SAMPLE_FMT_FLTP) return false;
  if (FRate == 0) Start(f, timeBase);
  const int channels = std::min<int>(f->ch_layout.nb_channels, static_cast<int>(FState.size()));
  int i = 0;
  // A negative start time is dropped sample by sample here, possibly over several frames, before
  // anything is filtered.
  if (FSkip > 0) {
    i = static_cast<int>(std::min<long long>(FSkip, f->nb_samples));
    FSkip -= i;
  }
  // A run of samples up to the next part's end, two channels at a time:
  // each channel's filter is one long chain of dependent steps, and two
  // chains side by side keep the core busy.
  while (i < f->nb_samples) {
    // Capping the run at what the open part still lacks keeps every part at exactly FPart samples;
    // at 48000 Hz a part is 4800 samples.
    const int n = std::min(f->nb_samples - i, FPart - FCount);
    int c = 0;
    for (; c + 1 < channels; c += 2) FSum += Run<2>(f, c, i, n);
    if (c < channels) FSum += Run<1>(f, c, i, n);
    i += n;
    FCount += n;
    if (FCount == FPart) Close();
  }
  return true;
}

// Each block is the mean square of four parts, so at 48000 Hz it is the sum over 19200 samples
// divided by 19200. Fewer than four parts give no block, and a last part that is still open is
// never counted.
std::vector<double> TLoudnessMeter::Blocks() const {
  std::vector<double> blocks;
  for (std::size_t j = 0; j + 3 < FParts.size(); ++j)
    blocks.push_back((FParts[j] + FParts[j + 1] + FParts[j + 2] + FParts[j + 3]) / (4.0 * FPart));
  return blocks;
}

void TLoudnessMeter::Start(const AVFrame* f, AVRational timeBase) {
  FRate = f->sample_rate;
  // At least one sample per part, so the division in Add's run length and in Blocks never sees
  // zero, even for rates below 10 Hz.
  FPart = std::max(FRate / 10, 1);
  // State and weights are sized from this first frame's layout, with at least one entry even when
  // the layout reports no channels.
  FState.assign(static_cast<std::size_t>(std::max(f->ch_layout.nb_channels, 1)), {0, 0, 0, 0});
  // The surrounds count 1.41, the LFE not at all.
  FWeight.assign(FState.size(), 1.0);
  for (std::size_t c = 0; c < FWeight.size(); ++c) {
    const AVChannel ch = av::av_channel_layout_channel_from_index(&f->ch_layout, static_cast<unsigned>(c));
    if (ch == AV_CHAN_LOW_FREQUENCY || ch == AV_CHAN_LOW_FREQUENCY_2) FWeight[c] = 0;
    if (ch == AV_CHAN_SIDE_LEFT || ch == AV_CHAN_SIDE_RIGHT || ch == AV_CHAN_BACK_LEFT || ch == AV_CHAN_BACK_RIGHT)
      FWeight[c] = 1.41;
  }
  // A positive start is filled with silent parts: 0.25 s at 48000 Hz is 12000 samples, which gives
  // two zero parts and an open part already holding 2400 silent samples.
  const double start = f->pts != AV_NOPTS_VALUE ? static_cast<double>(f->pts) * av_q2d(timeBase) : 0.0;
  const auto samples = std::llround(start * FRate);
  if (samples > 0) FParts.assign(static_cast<std::size_t>(samples / FPart), 0.0), FCount = static_cast<int>(samples % FPart);
  if (samples < 0) FSkip = -samples;
  const double pi = 3.14159265358979323846;
  // The coefficients are worked out for this stream's own rate. The shelf's are kept as FShelfB
  // and FShelfA; the high pass keeps only its denominator, because its numerator is the fixed 1,
  // -2, 1 used in Run.
  double k = std::tan(pi * 1681.974450955533 / FRate);
  const double q = 0.7071752369554196, vh = std::pow(10.0, 3.999843853973347 / 20), vb = std::pow(vh, 0.4996667741545416);
  double a0 = 1 + k / q + k * k;
  FShelfB = {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0};
  FShelfA = {1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
  k = std::tan(pi * 38.13547087602444 / FRate);
  const double q2 = 0.5003270373238773;
  a0 = 1 + k / q2 + k * k;
  FPassA = {1, 2 * (k * k - 1) / a0, (1 - k / q2 + k * k) / a0};
}

// K-weights samples i..i+n of channels c..c+N-1 (N is 1 or 2) and returns
// their weighted sum of squares. Two channels go side by side in one vector;
// the state lives in locals, which the compiler keeps in registers.
template <int N>
double TLoudnessMeter::Run(const AVFrame* f, int c, int i, int n) {
  using v2 = double __attribute__((vector_size(16)));
  // With N == 1 both lanes read the same channel, and only lane 0's state and sum are written
  // back.
  const auto at = [&](int k) { return static_cast<std::size_t>(c + (N == 2 ? k : 0)); };
  const float* x0 = reinterpret_cast<const float*>(f->extended_data[at(0)]) + i;
  const float* x1 = reinterpret_cast<const float*>(f->extended_data[at(1)]) + i;
  const std::array<double, 4>& s0 = FState[at(0)];
  const std::array<double, 4>& s1 = FState[at(1)];
  v2 z0 = {s0[0], s1[0]}, z1 = {s0[1], s1[1]}, z2 = {s0[2], s1[2]}, z3 = {s0[3], s1[3]}, sum = {0, 0};
  const double b0 = FShelfB[0], b1 = FShelfB[1], b2 = FShelfB[2], a1 = FShelfA[1], a2 = FShelfA[2];
  const double p1 = FPassA[1], p2 = FPassA[2];
  for (int j = 0; j < n; ++j) {
    const v2 in = {x0[j], x1[j]};
    // Both filters run in transposed direct form II, two state values each, so the state stays
    // small enough for registers.
    const v2 y = b0 * in + z0;
    z0 = b1 * in - a1 * y + z1;
    z1 = b2 * in - a2 * y;
    const v2 out = y + z2;  // high pass: b = 1, -2, 1
    z2 = -2 * y - p1 * out + z3;
    z3 = y - p2 * out;
    sum += out * out;
  }
  // The state goes back to FState so that the next run, or the next frame, continues the filter
  // without a break.
  FState[at(0)] = {z0[0], z1[0], z2[0], z3[0]};
  double total = FWeight[at(0)] * sum[0];
  if constexpr (N == 2) {
    FState[at(1)] = {z0[1], z1[1], z2[1], z3[1]};
    total += FWeight[at(1)] * sum[1];
  }
  return total;
}

// Finishes one 100 ms part and starts the next one from zero.
void TLoudnessMeter::Close() {
  FParts.push_back(FSum);
  FSum = 0;
  FCount = 0;
}

}  // namespace qv
