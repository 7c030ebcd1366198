// The audio file's sound on its way into the output: its drift correction,
// its loop under the video and its fades, as one filter text. Times are on
// the output's timeline, where the sound starts after a delay (and a skipped
// beginning is gone). Pure.
#pragma once

#include <optional>
#include <string>

#include "merge/MergeOptions.h"
#include "merge/MergePlan.h"

namespace qv {

// The crossfade that joins two passes of a looped sound: a seam without a step.
inline constexpr double kLoopCrossfadeSec = 0.05;
// The filters hold one pass of a loop in memory (four minutes of 48 kHz
// stereo floats are 92 MB); a longer sound is looped by reading its file
// again, without a crossfade.
inline constexpr double kLongestFilterLoopSec = 240;
// Shorter passes are looped by reading the file again: a crossfade would eat them.
inline constexpr double kShortestFilterLoopSec = 10 * kLoopCrossfadeSec;

// The filters of the audio file's sound, empty when nothing changes it. The
// text has one open input (its first filter) and one open output (its last
// filter), so it stands as -filter:a:0's chain and inside a graph between
// labels ("[1:a]" + chain + "[music]"); its own labels begin with "qvm".
std::string MusicChain(const TMergeSettings& settings, const TMergeStreams& streams);

// Whether MusicChain loops the sound (with lnLoop when the video is longer
// than the sound and the sound's length is known and within the limits
// above); otherwise a loop reads the audio file again (-stream_loop).
bool LoopsInFilters(const TMergeSettings& settings, const TMergeStreams& streams);

// Why the sound needs new samples beyond the quality, the volume and a
// drift: a fade (srFade) or a crossfaded loop (srLoopSeam).
std::optional<TStreamReason> MusicReason(const TMergeSettings& settings, const TMergeStreams& streams);

// What the chain does, for the job log and a dry run: "fades in over 2.000 s
// from 0.500 s; fades out over 3.000 s to 12.000 s; loops with a 50 ms
// crossfade at each seam", and why a fade-out or a crossfade is left out;
// empty when nothing is asked.
std::string MusicText(const TMergeSettings& settings, const TMergeStreams& streams);

}  // namespace qv
