// Building the merge job in the encoder: probe both files, then one task with
// the video as input 0, the audio as input 1 and the output with the merge
// option string. Shared by the window's Start and `quorvane merge`, so both
// log the same lines and build the same task.
//
// Main thread only; the encoder must not be working. Failures are reported
// through the log callback only (one call per added line, "" for a blank).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "merge/MergeOptions.h"
#include "merge/MergePlan.h"
#include "merge/TrackNames.h"

namespace qv {

class TCustomDecoder;
class TFFEncoder;

using TMergeLog = std::function<void(const std::string& line)>;

// Probes the video file, then the audio file, logging each one's information
// text. The stream indices and the video's other tracks, or nothing after
// logging why not.
std::optional<TMergeStreams> ProbeMergeInputs(TCustomDecoder& decoder, const std::string& video,
                                              const std::string& audio, const TMergeLog& log);

// Whether the loaded media libraries offer an encoder named "libfaac".
bool LibfaacAvailable();

// Whether and how the loaded libraries' muxer for container list index
// `container` takes codec `codecId` as a copy (a TCodecFits for PlanMerge).
TCopyFit ContainerHolds(int container, int codecId);

// What the merge of a probed pair runs: each stream's plan, the output's
// option string, the audio file's input options, and the logo file the
// options name (found from programFolder, see WatermarkFolder). Tracks and
// Music say what the audio tracks are called and what is done to the audio
// file's sound (TracksText, MusicText).
struct TMergeRecipe {
  TMergePlan Plan;
  std::string Options, AudioOptions, Logo;
  std::vector<TAudioTrack> AudioTracks;
  std::string Tracks, Music;
};
TMergeRecipe BuildMergeRecipe(const TMergeSettings& settings, const TMergeStreams& streams,
                              const std::string& programFolder);

// AddTask (video), AddInput (audio with audioOptions, see
// BuildAudioInputOptions), SetOutput (output, options). The task
// index, or -1 after logging why; a task whose audio or output cannot be set
// is removed, so the task list is as it was before the call.
int BuildMergeTask(TFFEncoder& encoder, const std::string& video, const std::string& audio,
                   const std::string& output, const std::string& options, const TMergeLog& log,
                   const std::string& audioOptions = {});

}  // namespace qv
