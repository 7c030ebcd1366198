// The progress line from the figures the stages publish: the time shown is
// that of the stream furthest behind among those still running, an ended
// stream does not hold the rest back, a finished run shows its longest
// stream and a stopped one what all its streams reached; the first video
// stream with frames gives the frame count, the rate and the quantizer.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "engine/Progress.h"

namespace qv {
namespace {

struct TStream {
  AVMediaType type;
  int frames;
  std::int64_t muxed;  // microseconds
  bool ended;
};

struct TCase {
  const char* name;
  std::vector<TStream> streams;
  bool last;
  bool broken;
  std::int64_t pts;  // what the line shows, microseconds
  const char* time;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

class ProgressLineTest : public ::testing::TestWithParam<TCase> {};

TEST_P(ProgressLineTest, ShowsTheTimeOfTheRightStream) {
  const TCase& c = GetParam();
  std::array<TChainReport, 4> reports;
  std::vector<TStreamFigures> figures;
  for (std::size_t i = 0; i < c.streams.size(); ++i) {
    TStreamFigures& f = figures.emplace_back();
    f.type = c.streams[i].type;
    f.frames = c.streams[i].frames;
    f.muxed = c.streams[i].muxed;
    f.ended = c.streams[i].ended;
    f.report = &reports[i];
  }
  TProgressReporter reporter;
  const TProgressLine line = reporter.Compose(figures, 250000, 10000000, c.last, c.broken, false);
  EXPECT_EQ(line.pts, c.pts) << line.text;
  EXPECT_NE(line.text.find(std::string("time=") + c.time), std::string::npos) << line.text;
}

constexpr AVMediaType kV = AVMEDIA_TYPE_VIDEO;
constexpr AVMediaType kA = AVMEDIA_TYPE_AUDIO;

INSTANTIATE_TEST_SUITE_P(
    Streams, ProgressLineTest,
    ::testing::Values(
        TCase{"BehindWins", {{kV, 50, 2000000, false}, {kA, 0, 1500000, false}}, false, false, 1500000, "00:00:01.50"},
        TCase{"EndedDoesNotHoldBack", {{kV, 50, 2000000, false}, {kA, 0, 1500000, true}}, false, false, 2000000,
              "00:00:02.00"},
        TCase{"AllEndedShowTheLongest", {{kV, 50, 2000000, true}, {kA, 0, 3000000, true}}, false, false, 3000000,
              "00:00:03.00"},
        TCase{"FinishedShowsTheLongest", {{kV, 50, 2000000, false}, {kA, 0, 1500000, false}}, true, false, 2000000,
              "00:00:02.00"},
        TCase{"StoppedShowsWhatAllReached", {{kV, 50, 2000000, false}, {kA, 0, 1500000, false}}, true, true, 1500000,
              "00:00:01.50"},
        TCase{"VideoWithoutFramesIsPassedOver", {{kV, 0, 0, false}, {kA, 0, 3000000, false}}, false, false, 3000000,
              "00:00:03.00"},
        TCase{"HoursAndMinutes", {{kA, 0, 3723450000, false}}, false, false, 3723450000, "01:02:03.45"}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

TEST(ProgressLine, TheFirstVideoStreamWithFramesGivesCountRateAndQuantizer) {
  std::array<TChainReport, 2> reports;
  reports[0].has_coded_frame = true;
  reports[0].coded_quality = 3 * FF_QP2LAMBDA;
  reports[1].has_coded_frame = true;
  reports[1].coded_quality = 5 * FF_QP2LAMBDA;
  std::vector<TStreamFigures> figures(2);
  for (std::size_t i = 0; i < 2; ++i) {
    figures[i].type = AVMEDIA_TYPE_VIDEO;
    figures[i].frames = 250 + static_cast<int>(i);
    figures[i].muxed = 10000000;
    figures[i].report = &reports[i];
  }
  figures[1].copy = true;
  TProgressReporter reporter;
  // 250 frames in 10 s; 250000 bytes in 10 s is 200 kbit/s.
  const TProgressLine line = reporter.Compose(figures, 250000, 10000000, false, false, false);
  EXPECT_EQ(line.frame_number, 250);
  EXPECT_EQ(line.fps, 25);
  EXPECT_FLOAT_EQ(line.quality, -1.0f);  // the last stream visited is a copy
  EXPECT_DOUBLE_EQ(line.bitrate, 200.0);
  EXPECT_EQ(line.text, "frame=  250 fps= 25 q=3.0 q=-1.0 size=     244kB time=00:00:10.00 bitrate= 200.0kbits/s");
  // In the first second the rate is not known yet.
  EXPECT_EQ(reporter.Compose(figures, 0, 900000, false, false, false).fps, 0);
}

TEST(ProgressLine, SummaryComparesTheFileWithWhatWasHanded) {
  TOutputTotals totals;
  totals.video = 2048;
  totals.audio = 1024;
  totals.headers = 1024;
  EXPECT_EQ(TProgressReporter::Summary(totals, 5120),
            "video:2kB audio:1kB global headers:1kB muxing overhead 25.000000%");
  EXPECT_EQ(TProgressReporter::Summary(TOutputTotals{}, 5120),
            "video:0kB audio:0kB global headers:0kB muxing overhead unknown");
}

}  // namespace
}  // namespace qv
