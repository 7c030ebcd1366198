#include "merge/MusicChain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qv {
namespace {

std::string Printed(const char* format, double a, double b = 0) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The sound's times on the output, in seconds.
struct TMusicTimes {
  double Stretch = 1;   // a drift correction stretches every time and length
  double Start = 0;     // where the sound starts
  double Pass = -1;     // one pass of it (without a skipped beginning); -1 unknown
  double Video = -1;    // the video's length, where lnVideo and lnLoop end; -1 unknown
  bool Repeats = false;     // lnLoop needs more than one pass
  bool FilterLoop = false;  // ... and the filters make them
  std::string PlainLoopWhy;  // why a loop reads the file again instead
  double FadeOutEnd = -1;    // -1 unknown
};

TMusicTimes MusicTimes(const TMergeSettings& settings, const TMergeStreams& streams) {
  TMusicTimes t;
  t.Stretch = 1 + settings.AudioDriftPpm / 1e6;
  t.Start = std::max(settings.AudioDelayMs, 0) / 1000.0 * t.Stretch;
  const double skip = std::max(-settings.AudioDelayMs, 0) / 1000.0;
  if (streams.ADurationUs > 0) t.Pass = std::max(static_cast<double>(streams.ADurationUs) / 1e6 - skip, 0.0) * t.Stretch;
  if (streams.VDurationUs > 0) t.Video = static_cast<double>(streams.VDurationUs) / 1e6;
  const bool loop = settings.Length == TLength::lnLoop && t.Video > 0;
  t.Repeats = loop && (t.Pass < 0 || t.Video - t.Start > t.Pass);
  if (t.Repeats) {
    if (t.Pass < 0)
      t.PlainLoopWhy = "the audio file's length is unknown";
    else if (t.Pass < kShortestFilterLoopSec)
      t.PlainLoopWhy = Printed("a pass is shorter than %.1f s", kShortestFilterLoopSec);
    else if (t.Pass > kLongestFilterLoopSec)
      t.PlainLoopWhy = Printed("a pass is longer than %.0f s", kLongestFilterLoopSec);
    else
      t.FilterLoop = true;
  }
  const double soundEnd = t.Pass >= 0 ? t.Start + t.Pass : -1;
  switch (settings.Length) {
    case TLength::lnLonger:
      t.FadeOutEnd = soundEnd;
      break;
    case TLength::lnVideo:
      // A sound that ends before the video fades out at its own end.
      t.FadeOutEnd = t.Video <= 0 ? soundEnd : soundEnd >= 0 ? std::min(soundEnd, t.Video) : t.Video;
      break;
    case TLength::lnLoop:
      t.FadeOutEnd = t.Video > 0 ? t.Video : soundEnd;
      break;
  }
  return t;
}

// One pass joined to the next by a crossfade: the first crossfade's length of
// the sound as it is, then the rest of it with its end faded into its own
// beginning, repeated. concat counts each segment from 0, so the repeated
// part starts at 0 and lands right after the first, which keeps the sound's
// own start. aloop starts repeating at the end of its input, when the engine
// stops at the output's length; its buffer has room for a longer pass than
// the probed one.
std::string LoopGraph(const TMusicTimes& t, int rate) {
  const long long x = std::llround(kLoopCrossfadeSec * rate);
  const long long unit = std::llround(t.Pass * rate) - x;
  const long long room = unit + rate + unit / 50;
  const double needed = (t.Video - t.Start) * rate;
  const long long repeats = std::max(1LL, static_cast<long long>(std::ceil((needed - static_cast<double>(x)) / static_cast<double>(unit))));
  const std::string xs = std::to_string(x);
  return "asplit=3[qvm_a][qvm_b][qvm_c];[qvm_a]atrim=end_sample=" + xs + "[qvm_head];[qvm_b]atrim=start_sample=" + xs +
         ",asetpts=PTS-STARTPTS[qvm_body];[qvm_c]atrim=end_sample=" + xs + "[qvm_seam];[qvm_body][qvm_seam]acrossfade=ns=" +
         xs + ":c1=tri:c2=tri[qvm_unit];[qvm_unit]aloop=loop=" + std::to_string(repeats) + ":size=" + std::to_string(room) +
         "[qvm_loop];[qvm_head][qvm_loop]concat=n=2:v=0:a=1";
}

bool FadesOut(const TMergeSettings& settings, const TMusicTimes& t) { return settings.FadeOutSec > 0 && t.FadeOutEnd > 0; }

}  // namespace

std::string MusicChain(const TMergeSettings& settings, const TMergeStreams& streams) {
  const TMusicTimes t = MusicTimes(settings, streams);
  std::string chain;
  const auto add = [&chain](const std::string& filters) { chain += (chain.empty() ? "" : ",") + filters; };
  if (settings.AudioDriftPpm != 0) add(DriftFilter(settings.AudioDriftPpm));
  if (t.FilterLoop) {
    // The trims count samples: the rate is fixed first (the drift's chain ends at 48 kHz).
    int rate = 48000;
    if (settings.AudioDriftPpm == 0) {
      if (streams.ARate > 0) rate = streams.ARate;
      add("aresample=" + std::to_string(rate));
    }
    add(LoopGraph(t, rate));
  }
  if (settings.FadeInSec > 0) add(Printed("afade=t=in:st=%.6f:d=%.6f", t.Start, settings.FadeInSec));
  if (FadesOut(settings, t)) {
    const double from = std::max(t.FadeOutEnd - settings.FadeOutSec, 0.0);
    add(Printed("afade=t=out:st=%.6f:d=%.6f", from, t.FadeOutEnd - from));
  }
  return chain;
}

bool LoopsInFilters(const TMergeSettings& settings, const TMergeStreams& streams) {
  return MusicTimes(settings, streams).FilterLoop;
}

std::optional<TStreamReason> MusicReason(const TMergeSettings& settings, const TMergeStreams& streams) {
  const TMusicTimes t = MusicTimes(settings, streams);
  if (settings.FadeInSec > 0 || FadesOut(settings, t)) return TStreamReason::srFade;
  if (t.FilterLoop) return TStreamReason::srLoopSeam;
  return std::nullopt;
}

std::string MusicText(const TMergeSettings& settings, const TMergeStreams& streams) {
  const TMusicTimes t = MusicTimes(settings, streams);
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (settings.FadeInSec > 0) add(Printed("fades in over %.3f s from %.3f s", settings.FadeInSec, t.Start));
  if (FadesOut(settings, t)) {
    const double from = std::max(t.FadeOutEnd - settings.FadeOutSec, 0.0);
    add(Printed("fades out over %.3f s to %.3f s", t.FadeOutEnd - from, t.FadeOutEnd));
  } else if (settings.FadeOutSec > 0) {
    add("no fade-out: where the sound ends is unknown");
  }
  if (t.FilterLoop)
    add(Printed("loops with a %.0f ms crossfade at each seam", kLoopCrossfadeSec * 1000));
  else if (t.Repeats)
    add("loops by reading the audio file again, without a crossfade: " + t.PlainLoopWhy);
  return text;
}

}  // namespace qv
