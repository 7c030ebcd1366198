/*
 * Formats the merge window's texts: file sizes with the user's separators, a file's creation time,
 * the status and percentage lines of a running job, clock times with the time left, and how a job
 * ended for the window and the log. TimeLeftText and both job-result texts build their times
 * through ClockText.
 */
#include "merge/MergeTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/platform/Files.h"
#include "runtime/platform/Time.h"

namespace qv {
namespace {

// A whole number with thousands grouping.
std::string Grouped(std::uint64_t n, const std::string& sep) {
  // Puts the separator before each group of three digits counted from the right: 1234567 with ","
  // gives "1,234,567"; an empty separator leaves the digits ungrouped.
  std::string digits = std::to_string(n);
  std::string out;
  const int len = static_cast<int>(digits.size());
  for (int i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out += sep;
    out += digits[static_cast<size_t>(i)];
  }
  return out;
}

// value rounded to `decimals` places (half away from zero), grouped, with at
// least `minInt` integer digits, then the unit letter.
std::string Picture(double value, int decimals, int minInt, char unit, const TNumberSeparators& seps) {
  // Only 2 decimals or none are handled; any other count rounds to a whole number and prints no
  // fraction.
  const double scale = decimals == 2 ? 100.0 : 1.0;
  // Rounding once, in hundredths, keeps the whole and fractional parts consistent: 2.999 becomes
  // 300, printed "3.00".
  const auto scaled = static_cast<std::uint64_t>(std::llround(value * scale));
  const std::uint64_t whole = scaled / static_cast<std::uint64_t>(scale);
  std::string text = Grouped(whole, seps.Thousands);
  // Left-pads with zeros to minInt digits, so 2 with minInt 2 becomes "02".
  if (static_cast<int>(text.size()) < minInt) text = std::string(static_cast<size_t>(minInt) - text.size(), '0') + text;
  if (decimals == 2) {
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02u", static_cast<unsigned>(scaled % 100));
    text += seps.Decimal + frac;
  }
  return text + unit;
}

}  // namespace

std::string FileSizeText(std::int64_t size, const TNumberSeparators& seps) {
  std::string text;
  // Each unit is used only above one of itself: exactly 1048576 bytes stays in K, as "1,024K".
  if (size > 1073741824)
    text = Picture(static_cast<double>(size) / 1073741824.0, 2, 1, 'G', seps);
  else if (size > 1048576)
    text = Picture(static_cast<double>(size) / 1048576.0, 2, 1, 'M', seps);
  else if (size > 1024)
    text = Picture(static_cast<double>(size) / 1024.0, 0, 2, 'K', seps);
  else
    text = Picture(static_cast<double>(size < 0 ? 0 : size), 0, 1, 'B', seps);
  // Drops the padding zero of a one-digit K value, so 2048 bytes go from "02K" to "2K"; "0B" keeps
  // its zero because it is only two characters.
  if (text.size() > 2 && text[0] == '0') text.erase(0, 1);
  return text;
}

std::string FileCreationTimeText(const std::string& path) {
  std::time_t t = 0;
  if (!platform::FileCreationTime(path, t)) return "1899-12-30 00:00:00";
  std::tm local{};
  platform::LocalTime(t, local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec / 2 * 2);
  return buf;
}

std::string ProgressStatusText(int frameNumber, int fps, std::int64_t currentSize, std::int64_t currentDurationUs) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "帧数: %d; FPS: %d; 大小: %lld; 耗时: %lld 毫秒", frameNumber, fps,
                static_cast<long long>(currentSize), static_cast<long long>(currentDurationUs / 1000));
  return buf;
}

std::optional<int> ProgressPercent(std::int64_t currentDurationUs, std::int64_t totalDurationUs) {
  if (totalDurationUs <= 0) return std::nullopt;
  // Times past the estimate (a container's rounding) still read as at most 100.
  if (currentDurationUs >= totalDurationUs) return 100;
  // Below the total the result is capped at 99, so 100 appears only once current reaches total.
  if (currentDurationUs <= 0) return 0;
  // A broken header's times can be so large that the product overflows: divide first.
  const std::int64_t percent = currentDurationUs <= INT64_MAX / 100 ? currentDurationUs * 100 / totalDurationUs
                                                                     : currentDurationUs / (totalDurationUs / 100);
  // The divide-first branch runs only when current, and so total, exceeds INT64_MAX / 100, so
  // total / 100 is never zero there.
  return static_cast<int>(std::min<std::int64_t>(percent, 99));
}

std::string ProgressPercentText(int percent) { return "进度 " + std::to_string(percent) + " %"; }

std::string ClockText(double seconds) {
  // Negative seconds count as 0, and the rest rounds to whole seconds: 3723.4 gives "1:02:03".
  const long long s = std::llround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}


// Assumes the pace so far holds: 30 s for 25 percent leaves 30 * 75 / 25 = 90 s.
double SecondsLeft(double elapsedSeconds, int percent) { return elapsedSeconds * (100 - percent) / percent; }

std::string TimeLeftText(double elapsedSeconds, int percent) {
  // Nothing is shown until some percent is done, which also keeps a zero percent away from
  // SecondsLeft.
  if (percent <= 0) return {};
  return "剩余 " + ClockText(SecondsLeft(elapsedSeconds, percent));
}

std::string JobResultText(TJobResult result, double seconds, std::int64_t doneUs) {
  switch (result) {
    case TJobResult::jrFinished:
      return "完成，用时 " + ClockText(seconds);
    case TJobResult::jrStopped:
      // A stopped job reports how much output it saved, doneUs in seconds, instead of the time
      // spent.
      return "已停止，已保存 " + ClockText(static_cast<double>(doneUs) / 1e6);
    case TJobResult::jrFailed:
      break;
  }
  // jrFailed, and any value outside the enum, falls through to the failure text.
  return "失败";
}

std::string JobResultLogLine(TJobResult result, const std::string& output, double seconds, std::int64_t doneUs,
                             const std::string& error) {
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  switch (result) {
    case TJobResult::jrFinished:
      return "***Finished: " + output + " (" + took + ")";
    case TJobResult::jrStopped:
      return "***Stopped: " + output + " keeps the first " + ClockText(static_cast<double>(doneUs) / 1e6) + " (" +
             took + ")";
    case TJobResult::jrFailed:
      break;
  }
  // A failure leads with the error and puts the output and the time taken in brackets.
  return "***Failed: " + error + " (" + output + ", " + took + ")";
}

}  // namespace qv
