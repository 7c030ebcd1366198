// Merge jobs stopped at different moments, in every container: the file is
// complete (index and trailer written), holds every mapped track, decodes
// without errors, and its tracks end together. Jobs run in process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "MediaCheckSupport.h"
#include "merge/MergeOptions.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MediaFile;

enum class TStopAt { BeforeTheFirstPacket, Early, Middle, NearTheEnd };

struct TStopCase {
  int container;  // ComboBox1
  const char* ext;
  TStopAt at;
};

void PrintTo(const TStopCase& c, std::ostream* os) { *os << c.ext << " " << static_cast<int>(c.at); }

class StoppedMergeTest : public test::EngineTest, public ::testing::WithParamInterface<TStopCase> {
 protected:
  test::TTempDir dir;
};

// The report (one per packet read; about 220 in all) that asks for the stop.
int StopReport(TStopAt at) {
  switch (at) {
    case TStopAt::Early: return 10;
    case TStopAt::Middle: return 100;
    default: return 190;
  }
}

TEST_P(StoppedMergeTest, StoppedFileIsCompleteWithEveryTrackEndingTogether) {
  const TStopCase& c = GetParam();
  TMergeSettings settings;
  settings.ComboBox1 = c.container;
  const std::string options = BuildMergeOptions(settings, TMergeStreams{0, 1, 0}, false, test::TestDataDir());
  const std::string out = dir / (std::string("stopped.") + c.ext);
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}}, options, out), "");

  // A report after every packet; the handler asks for the stop on the worker.
  e.ReportInterval = 0;
  std::mutex lock;
  std::condition_variable ended;
  bool terminated = false;
  std::atomic<bool> asked{false};
  int reports = 0;
  e.SetOnProgress([&](TCustomFFmpeg& sender, const TProgressInfo& info) {
    if (info.FileIndex >= 0 && ++reports == StopReport(c.at)) {
      asked = true;
      sender.Stop(false);
    }
  });
  e.SetOnTerminate([&](TCustomFFmpeg&) {
    std::lock_guard g(lock);
    terminated = true;
    ended.notify_all();
  });
  ASSERT_TRUE(e.StartConvert(true));
  if (c.at == TStopAt::BeforeTheFirstPacket) {
    asked = true;
    e.Stop(false);
  }
  e.Resume();
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(ended.wait_for(g, 60s, [&] { return terminated; }));
  }
  e.Stop(true);
  ASSERT_TRUE(asked) << "the job ended before the stop, after " << reports << " reports";
  // Stopped, not failed.
  EXPECT_FALSE(e.Finished());
  EXPECT_FALSE(e.FatalException()) << e.FatalMessage();

  if (c.at == TStopAt::BeforeTheFirstPacket) {
    // Nothing was read, so there is nothing to keep (some muxers could not
    // even read back a file of headers alone).
    EXPECT_FALSE(std::filesystem::exists(out));
    return;
  }
  // Readable, with all three tracks, decoding cleanly.
  const std::vector<std::string> layout = test::ProbeStreams(out);
  ASSERT_EQ(layout.size(), 3u) << ::testing::PrintToString(layout) << " after " << reports << " reports";
  EXPECT_TRUE(layout[0].starts_with("video:")) << layout[0];
  EXPECT_TRUE(layout[1].starts_with("audio:aac:")) << layout[1];
  EXPECT_TRUE(layout[2].starts_with("audio:")) << layout[2];
  EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1"), "");
  const test::TMediaSummary m = test::ReadMedia(out);
  ASSERT_TRUE(m.opened);
  ASSERT_EQ(m.packets.size(), 3u);

  // Every track has something, and ends within 0.2 s of the others.
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  for (const auto& packets : m.packets) {
    ASSERT_FALSE(packets.empty()) << "track " << (&packets - m.packets.data()) << ", after " << reports << " reports";
    std::int64_t end = INT64_MIN;
    for (const test::TPacketInfo& p : packets) end = std::max(end, p.pts_us + p.dur_us);
    first = std::min(first, end);
    last = std::max(last, end);
  }
  EXPECT_LE(last - first, 200000) << first << " .. " << last;
  EXPECT_LT(last, 1950000) << "the stop came too late to stop anything";
}

std::vector<TStopCase> AllCases() {
  static const char* const kExt[] = {"asf", "mp4", "avi", "wmv", "mov", "mkv"};
  std::vector<TStopCase> cases;
  for (int container = 0; container < 6; ++container)
    for (TStopAt at : {TStopAt::BeforeTheFirstPacket, TStopAt::Early, TStopAt::Middle, TStopAt::NearTheEnd})
      cases.push_back({container, kExt[container], at});
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TStopCase>& info) {
  static const char* const kAt[] = {"BeforeTheFirstPacket", "Early", "Middle", "NearTheEnd"};
  return std::string(info.param.ext) + "_" + kAt[static_cast<int>(info.param.at)];
}

INSTANTIATE_TEST_SUITE_P(ContainersAndMoments, StoppedMergeTest, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace qv
