#include "merge/AutoSync.h"

#include <cmath>
#include <utility>

#include "runtime/Format.h"

namespace qv {

sync::TSyncResult AnalyzeMergePair(const std::string& video, const std::string& audio, const TMergeStreams& streams,
                                   sync::TStopPoll stopped, std::function<void(double)> progress) {
  if (streams.VA < 0) {
    sync::TSyncResult refused;
    refused.Reason = "The video has no sound to align the audio file against.";
    return refused;
  }
  sync::TSyncOptions options;
  options.VideoStream = streams.VA;
  options.AudioStream = streams.A;
  options.Stopped = std::move(stopped);
  options.OnProgress = std::move(progress);
  return sync::AnalyzeSync(video, audio, options);
}

void ApplySyncResult(const sync::TSyncResult& result, TMergeSettings& settings) {
  if (!result.Accepted) return;
  // The stretch also scales the track's start time, and a skipped beginning
  // is counted on the recording's own clock: both are the offset over the
  // stretch, which differs from it by the drift (1.2 ms at 30 s and 40 ppm).
  const double stretch = 1 + result.DriftPpm / 1e6;
  settings.AudioDelayMs = static_cast<int>(std::lround(result.Offset / stretch * 1000));
  settings.AudioDriftPpm = result.DriftPpm;
}

namespace {

// A drift of -0.01 ppm is said as +0.0, not -0.0.
double Ppm(double ppm) { return std::fabs(ppm) < 0.05 ? 0.0 : ppm; }

}  // namespace

std::string SyncResultText(const sync::TSyncResult& result) {
  const std::string drift = result.DriftPpm != 0 ? Format("drift %+.1f ppm corrected", result.DriftPpm)
                                                 : Format("drift %+.1f ppm (not corrected)", Ppm(result.MeasuredDriftPpm));
  return Format("offset %+.3f s, %s, confidence %.2f", result.Offset, drift.c_str(), result.Confidence);
}

std::string SyncResultTextZh(const sync::TSyncResult& result) {
  const std::string drift = result.DriftPpm != 0 ? Format("时钟漂移 %+.1f ppm（已校正）", result.DriftPpm)
                                                 : Format("时钟漂移 %+.1f ppm（无需校正）", Ppm(result.MeasuredDriftPpm));
  return Format("偏移 %+.3f 秒，%s，可信度 %.2f", result.Offset, drift.c_str(), result.Confidence);
}

}  // namespace qv
