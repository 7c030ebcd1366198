// Automatic sync for a merge: the audio file analysed against the video's own
// sound, and an accepted result turned into the merge's delay and drift.
// Shared by the window and the command line.
#pragma once

#include <functional>
#include <string>

#include "merge/MergeOptions.h"
#include "sync/SyncAnalysis.h"

namespace qv {

// The analysis of a probed pair: the video's own sound (streams.VA) against
// the audio file's track (streams.A). A video without sound is refused at
// once. Any thread, with the libraries loaded; `stopped` as in TSyncOptions.
sync::TSyncResult AnalyzeMergePair(const std::string& video, const std::string& audio, const TMergeStreams& streams,
                                   sync::TStopPoll stopped = {}, std::function<void(double)> progress = {});

// An accepted result as the settings' delay (whole milliseconds, as --delay
// takes it) and drift.
void ApplySyncResult(const sync::TSyncResult& result, TMergeSettings& settings);

// "offset +1.234 s, drift +40.0 ppm corrected, confidence 0.93"; a drift too
// small to correct reads "drift +3.1 ppm (not corrected)".
std::string SyncResultText(const sync::TSyncResult& result);
// The window's words for the same.
std::string SyncResultTextZh(const sync::TSyncResult& result);
// The window's words for why a result was not accepted (empty when it was).
std::string SyncRefusalTextZh(const sync::TSyncResult& result);

}  // namespace qv
