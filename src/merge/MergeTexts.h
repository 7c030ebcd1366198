// The texts the merge window shows about its files and a running job, as
// toolkit-free functions: file size and creation time in the file list, the
// status line and the percentage of the progress display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

// The user's number separators; thousands may be empty (no grouping).
struct TNumberSeparators {
  std::string Thousands = ",";
  std::string Decimal = ".";
};

// "3.00G", "1,024K", "2K", "1,024B", "0B": binary multiples, the unit letter last.
std::string FileSizeText(std::int64_t size, const TNumberSeparators& seps);
// The file's creation time in local time at two-second resolution,
// "yyyy-mm-dd hh:mm:ss"; "1899-12-30 00:00:00" when the file cannot be found.
std::string FileCreationTimeText(const std::string& path);

// "帧数: %d; FPS: %d; 大小: %d; 耗时: %d 毫秒"; the time is the output position in
// milliseconds.
std::string ProgressStatusText(int frameNumber, int fps, std::int64_t currentSize, std::int64_t currentDurationUs);
// current * 100 / total, truncated and within 0 to 100; nothing when the total
// is unknown (<= 0).
std::optional<int> ProgressPercent(std::int64_t currentDurationUs, std::int64_t totalDurationUs);
// "进度 37 %"
std::string ProgressPercentText(int percent);

// Seconds still to go at the pace so far, from the seconds spent and the
// percentage (of ProgressPercent) done; percent must be above 0.
// "0:07", "12:30", "1:02:03"
std::string ClockText(double seconds);
double SecondsLeft(double elapsedSeconds, int percent);
// "剩余 1:05"; empty before anything is done.
std::string TimeLeftText(double elapsedSeconds, int percent);

enum class TJobResult { jrFinished, jrStopped, jrFailed };
// The window's short note on how the job ended: "完成，用时 0:12",
// "已停止，已保存 0:03" (doneUs of the output written), "失败".
std::string JobResultText(TJobResult result, double seconds, std::int64_t doneUs);
// The job log's line on it, with the output and the reason of a failure.
std::string JobResultLogLine(TJobResult result, const std::string& output, double seconds, std::int64_t doneUs,
                             const std::string& error);

}  // namespace qv
