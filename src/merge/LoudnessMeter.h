// BS.1770 loudness: the K-weighting, 400 ms blocks every 100 ms, and the
// gating of the integrated loudness. Our own, so that the level measurement
// needs no filter per meter and keeps each block for the mix's arithmetic.
#pragma once

#include <array>
#include <vector>

#include "runtime/AvHandles.h"

namespace qv {

// LUFS to a block's power (mean square summed over the weighted channels) and back;
// -inf LUFS for no power.
double LoudnessPower(double lufs);
double PowerLoudness(double power);
// Integrated loudness as power: -70 LUFS absolute gate, -10 LU relative; 0
// when no block passes.
double GatedPower(const std::vector<double>& powers);

// BS.1770 loudness of one sink's samples: K-weighted (a high shelf, then a
// high pass, designed for the samples' own rate) and summed over the
// channels into 100 ms parts; each 400 ms block is four parts in a row.
class TLoudnessMeter {
 public:
  // False for a frame that is not planar float (the graph's last filter
  // decides; the level graphs end each branch with it). `timeBase` places the
  // first frame on the timeline: silence before it, nothing before 0.
  bool Add(const AVFrame* f, AVRational timeBase);
  // The block powers, every 100 ms.
  std::vector<double> Blocks() const;

 private:
  void Start(const AVFrame* f, AVRational timeBase);
  template <int N>
  double Run(const AVFrame* f, int c, int i, int n);
  void Close();

  int FRate = 0, FPart = 1, FCount = 0;
  long long FSkip = 0;
  double FSum = 0;
  std::array<double, 3> FShelfB{}, FShelfA{}, FPassA{};
  std::vector<std::array<double, 4>> FState;  // per channel: shelf z1 z2, high pass z1 z2
  std::vector<double> FWeight;                // BS.1770 channel weights
  std::vector<double> FParts;                 // sums of squares per 100 ms
};

}  // namespace qv
