// The level measurement before a merge that mixes or has a loudness target:
// the sounds decoded in-process (audio only) through LevelGraph's branches,
// their EBU R128 loudness, and the gains the merge's options then apply.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "merge/MergeOptions.h"

namespace qv {

struct TLevelResult {
  TMixLevels Levels;  // Measured when the measurement ran through
  // Integrated loudness, LUFS (-inf when silent): the own sound as its track
  // has it, the music as the mix takes it, and each track before its gain.
  double Own = 0, Music = 0, Track1 = 0, Track2 = 0;
  bool HasOwn = false;  // the video has sound
  bool Stopped = false;
  std::string Error;  // empty: measured (or stopped)
};

// Integrated loudness (BS.1770 gating: -70 LUFS absolute, -10 LU relative)
// of 400 ms block loudnesses taken every 100 ms; -inf when no block passes.
double GatedLoudness(const std::vector<double>& momentary);

// Measures the pair for the settings (after the delay and drift are final).
// Any thread, with the libraries loaded; `stopped` is polled between packets.
TLevelResult MeasureMergeLevels(const std::string& video, const std::string& audio, const TMergeSettings& settings,
                                const TMergeStreams& streams, std::function<bool()> stopped = {},
                                std::function<void(double)> progress = {});

// "own sound -20.1 LUFS, music -18.3 LUFS; music -13.8 dB in the mix; track 1
// +2.1 dB, track 2 +6.0 dB to -14 LUFS"
std::string LevelText(const TLevelResult& result, const TMergeSettings& settings);
std::string LevelTextZh(const TLevelResult& result, const TMergeSettings& settings);

}  // namespace qv
