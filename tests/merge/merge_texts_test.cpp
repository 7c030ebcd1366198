/*
 * Checks the merge's display texts: file sizes in binary multiples with a locale's thousands and
 * decimal separators, a file's creation time as local text, and the progress line, percentage and
 * label shown while a merge runs.
 */
#include "merge/MergeTexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "runtime/platform/Files.h"

namespace qv {
namespace {

// Each unit holds up to 1,024 of the one below before the next takes over: 1024 stays 1,024B, 1025
// becomes 1K, and from M on two decimals show.
TEST(MergeTextsTest, FileSizesInBinaryMultiples) {
  const TNumberSeparators english{",", "."};
  const TNumberSeparators german{".", ","};
  const struct {
    std::int64_t size;
    const char* english;
    const char* german;
  } table[] = {
      {0, "0B", "0B"},
      {1, "1B", "1B"},
      {1024, "1,024B", "1.024B"},
      {1025, "1K", "1K"},
      {1536, "2K", "2K"},  // 1.5 KiB rounds up, "02K" loses its zero
      {10240, "10K", "10K"},
      {1048576, "1,024K", "1.024K"},
      {1048577, "1.00M", "1,00M"},
      {1572864, "1.50M", "1,50M"},
      {1073741824, "1,024.00M", "1.024,00M"},
      {3LL * 1073741824, "3.00G", "3,00G"},
      {1536LL * 1073741824, "1,536.00G", "1.536,00G"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(FileSizeText(row.size, english), row.english) << row.size;
    EXPECT_EQ(FileSizeText(row.size, german), row.german) << row.size;
  }
  // With an empty thousands separator, 1234567 / 1048576 ≈ 1.177 still rounds to 1.18M.
  EXPECT_EQ(FileSizeText(1234567, {"", "."}), "1.18M");
}

TEST(MergeTextsTest, CreationTimeOfAFileAndOfNone) {
  // A missing file gives a fixed date text rather than failing.
  EXPECT_EQ(FileCreationTimeText("/no/such/file"), "1899-12-30 00:00:00");
  const auto path = std::filesystem::path(::testing::TempDir()) / "qv_created.txt";
  std::ofstream(path) << "x";
  const std::string text = FileCreationTimeText(platform::Utf8Path(path));
  std::filesystem::remove(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))"))) << text;
  EXPECT_EQ(std::stoi(m[6]) % 2, 0);  // two-second resolution
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // A negative tm_isdst lets mktime decide daylight saving, so the parsed local time converts
  // correctly.
  tm.tm_isdst = -1;
  // The seconds between now and the file's reported creation must fall within one minute.
  const double age = std::difftime(std::time(nullptr), std::mktime(&tm));
  EXPECT_GE(age, 0);  // local time, just now
  EXPECT_LT(age, 60);
}

TEST(MergeTextsTest, ProgressTexts) {
  // The last argument shows divided by 1000: 4800000 becomes 4800 毫秒.
  EXPECT_EQ(ProgressStatusText(120, 25, 3000000, 4800000), "帧数: 120; FPS: 25; 大小: 3000000; 耗时: 4800 毫秒");
  // Position over length, times 100, clamped to 0..100: 3700000 of 10000000 gives 37.
  EXPECT_EQ(ProgressPercent(3700000, 10000000), 37);
  EXPECT_EQ(ProgressPercent(9999999, 10000000), 99);  // truncated
  EXPECT_EQ(ProgressPercent(10040000, 10000000), 100);  // past a rounded estimate
  EXPECT_EQ(ProgressPercent(-40000, 10000000), 0);
  EXPECT_EQ(ProgressPercent(5, 0), std::nullopt);    // length unknown: the bar stays
  EXPECT_EQ(ProgressPercent(5, -1), std::nullopt);
  EXPECT_EQ(ProgressPercentText(37), "进度 37 %");
  EXPECT_EQ(ProgressPercentText(100), "进度 100 %");
}

}  // namespace
}  // namespace qv
