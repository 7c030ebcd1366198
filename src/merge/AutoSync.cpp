/*
 * Ties the sync analysis to a merge. AnalyzeMergePair refuses a video without its own sound before
 * anything is read; otherwise it hands both stream indexes, the stop poll and the progress
 * callback to sync::AnalyzeSync. ApplySyncResult turns an accepted result into the settings' delay
 * and drift. The text functions word a result or a refusal for the command line and the window.
 */
#include "merge/AutoSync.h"

#include <cmath>
#include <utility>

#include "runtime/Format.h"

namespace qv {

sync::TSyncResult AnalyzeMergePair(const std::string& video, const std::string& audio, const TMergeStreams& streams,
                                   sync::TStopPoll stopped, std::function<void(double)> progress) {
  // A negative VA means no own sound stream, so the refusal is built here without calling the
  // analysis.
  if (streams.VA < 0) {
    sync::TSyncResult refused;
    refused.Refusal = sync::TSyncRefusal::VideoNoSound;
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
  // A result that was not accepted leaves any earlier delay and drift in the settings as they
  // were.
  if (!result.Accepted) return;
  // The stretch also scales the track's start time, and a skipped beginning
  // is counted on the recording's own clock: both are the offset over the
  // stretch, which differs from it by the drift (1.2 ms at 30 s and 40 ppm).
  const double stretch = 1 + result.DriftPpm / 1e6;
  // For example, an offset of 1.5 s with 40 ppm gives 1.5 / 1.00004 = 1.49994 s, which lround
  // turns into 1500 ms.
  settings.AudioDelayMs = static_cast<int>(std::lround(result.Offset / stretch * 1000));
  settings.AudioDriftPpm = result.DriftPpm;
}

namespace {

// A drift of -0.01 ppm is said as +0.0, not -0.0.
double Ppm(double ppm) { return std::fabs(ppm) < 0.05 ? 0.0 : ppm; }

}  // namespace

std::string SyncResultText(const sync::TSyncResult& result) {
  // A nonzero DriftPpm means a drift is applied. Otherwise the measured drift is shown, passed
  // through Ppm so that tiny values print as +0.0.
  const std::string drift = result.DriftPpm != 0 ? Format("drift %+.1f ppm corrected", result.DriftPpm)
                                                 : Format("drift %+.1f ppm (not corrected)", Ppm(result.MeasuredDriftPpm));
  return Format("offset %+.3f s, %s, confidence %.2f", result.Offset, drift.c_str(), result.Confidence);
}

std::string SyncResultTextZh(const sync::TSyncResult& result) {
  const std::string drift = result.DriftPpm != 0 ? Format("时钟漂移 %+.1f ppm（已校正）", result.DriftPpm)
                                                 : Format("时钟漂移 %+.1f ppm（无需校正）", Ppm(result.MeasuredDriftPpm));
  return Format("偏移 %+.3f 秒，%s，可信度 %.2f", result.Offset, drift.c_str(), result.Confidence);
}

std::string SyncRefusalTextZh(const sync::TSyncResult& result) {
  using R = sync::TSyncRefusal;
  // Ambiguous, DoesNotHold and Weak fill their numbers in from the result; the other kinds are
  // fixed sentences.
  switch (result.Refusal) {
    case R::None: return {};
    case R::Stopped: return "已停止。";
    case R::Unreadable: return "无法读取声音（" + result.Reason + "）。";
    case R::VideoNoSound: return "视频没有原声，无从对齐。";
    case R::AudioNoSound: return "音频文件没有声音。";
    case R::TooShort: return "声音太短，无法对齐：两段共同的声音不够长。";
    case R::VideoSilent: return "视频原声是静音或几乎无声。";
    case R::AudioSilent: return "音频文件是静音或几乎无声。";
    case R::LittleInCommon: return "两段声音几乎没有共同之处，无法对齐。";
    case R::NotBothAudible: return "两段声音重叠的部分没有同时有声的地方。";
    case R::NoClearMatch: return "找不到明确的匹配：两段声音似乎不是同一次录音。";
    case R::Ambiguous:
      return Format("匹配不唯一：偏移 %+.3f 秒与 %+.3f 秒几乎同样吻合（声音可能有重复）。", result.AmbiguousOffset,
                    result.Offset);
    case R::DoesNotHold:
      return Format("匹配在整段录音中不一致：%d 个检测点中只有 %d 个吻合。", result.Windows, result.WindowsAgreeing);
    case R::Weak: return Format("匹配太弱（可信度 %.2f）。", result.Confidence);
  }
  // Reached only for a value outside the listed kinds, and then falls back to the analysis's own
  // reason.
  return result.Reason;
}

}  // namespace qv
