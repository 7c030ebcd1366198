// The music mixed under the video's own sound, and each sound track brought to
// a loudness target: the filter graph the merge runs, and the one the level
// measurement runs on the same branches. Pure, like the rest of the rule.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "merge/MergeOptions.h"

namespace qv {

// The window's "响度" list and the target of each entry (0: unchanged).
inline constexpr std::array<std::string_view, 4> kLoudnessEntries{"不调整", "-14 LUFS（网络视频）", "-16 LUFS",
                                                                   "-23 LUFS（广播）"};
inline constexpr std::array<double, 4> kLoudnessTargets{0, -14, -16, -23};

// The settings mix the music with an own sound (the video has one).
bool MixesSound(const TMergeSettings& settings, const TMergeStreams& streams);
// The merge needs measured levels before its options can be built.
bool NeedsLevels(const TMergeSettings& settings, const TMergeStreams& streams);

// The merge's -filter_complex and the labels of its outputs, "[qv_a1]" for
// track 1 and "[qv_a2]" for the own sound; an empty Graph when the tracks are
// mapped as they are. Track2 is empty when the own sound is mapped directly.
struct TMixGraph {
  std::string Graph, Track1, Track2;
  // Per TMergeStreams::Extras: "[qv_x3]" for the video's sound track 3 when
  // a loudness target runs it through the graph, else empty.
  std::vector<std::string> Extras;
};
TMixGraph MixGraph(const TMergeSettings& settings, const TMergeStreams& streams);

// The measurement's graphs on the mix's branches, at unity gains and at the
// music's rate `musicRate` (as it leaves its chain), one per thread:
// - Own, from input [own] (when the video has sound): m_own (the own sound as
//   track 2 has it) and, for a mix, m_ownmix (as the mix takes it) and, when
//   ducked, [key] for the ducker (planar float stereo at `musicRate`); with a
//   target also [xN] -> m_xN for the video's other sound track N;
// - Music, from input [music] (and [key]): m_music (as the mix takes it) and,
//   for a mix, m_duck (after the ducker).
// The m_ outputs are planar float for the meter. Own is empty without a use.
struct TLevelGraphs {
  std::string Own, Music;
};
TLevelGraphs LevelGraphs(const TMergeSettings& settings, const TMergeStreams& streams, int musicRate = 44100);

// "mix: ..." for the plan, and the window's words: what track 1 holds. Empty
// without --mix.
std::string MixText(const TMergeSettings& settings, const TMergeStreams& streams);
std::string MixTextZh(const TMergeSettings& settings, const TMergeStreams& streams);

}  // namespace qv
