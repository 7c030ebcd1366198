// quorvane merge keeps the source's picture where the settings promise it:
// its frame rate and pictures (also at a variable rate), at most its bit rate
// with the "same as the source" quality, and interlaced sources deinterlaced
// when re-encoded. Fixtures are made with the ffmpeg program; outputs are read
// back with ffprobe and ffmpeg's idet filter as black boxes.
#include <cmath>
#include <regex>
#include <sstream>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using test::TRun;

class MergeSourcePictureTest : public test::TMergeProcessTest {
 protected:
  std::string Music() { return Make("music.mp3", "-f lavfi -i sine=f=660:d=2 -c:a libmp3lame"); }

  // The picture's packet times (seconds, in presentation order, from the first) and bytes.
  struct TPackets {
    std::vector<double> times;
    long long bytes = 0;
  };
  static TPackets Packets(const std::string& path) {
    const std::string text = test::Capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                           "-of csv=p=0 " + test::ShellQuote(path));
    TPackets p;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      double t = 0;
      long long size = 0;
      if (std::sscanf(line.c_str(), "%lf,%lld", &t, &size) != 2) continue;
      p.times.push_back(t);
      p.bytes += size;
    }
    std::sort(p.times.begin(), p.times.end());
    const double first = p.times.empty() ? 0 : p.times.front();
    for (double& t : p.times) t -= first;
    return p;
  }

  // ffmpeg's idet filter over the whole picture: "TFF", "BFF" or "Progressive"
  // with the most frames.
  static std::string Looks(const std::string& path) {
    const std::string log =
        test::Capture("ffmpeg -nostdin -i " + test::ShellQuote(path) + " -map 0:v:0 -vf idet -f null - 2>&1");
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(R"(Multi frame detection: TFF:\s*(\d+) BFF:\s*(\d+) Progressive:\s*(\d+))")))
      return "no idet line: " + log;
    const int tff = std::stoi(m[1]), bff = std::stoi(m[2]), progressive = std::stoi(m[3]);
    if (progressive > tff && progressive > bff) return "Progressive";
    return tff >= bff ? "TFF" : "BFF";
  }

  TRun MergeTo(const std::string& video, const std::string& out, const std::string& extra = "") {
    return Merge(Q(video) + " " + Q(Music()) + " -o " + Q(out) + " " + extra);
  }
};

TEST_F(MergeSourcePictureTest, DefaultSettingsKeepTheSourcesRateAndEveryPicture) {
  const std::string video = Make("clip25.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=d=2 "
                                               "-c:v libx264 -b:v 300k -pix_fmt yuv420p -c:a aac -shortest");
  const struct {
    std::string extra, ext, rate;
    std::size_t frames;
  } cases[] = {
      {"", ".mp4", "25/1", 50},  // the defaults
      {"--fps source --quality 1", ".avi", "25/1", 50},
      {"--quality 2", ".mkv", "25/1", 50},
      {"--fps 30", ".mp4", "30/1", 60},  // a chosen rate copies pictures as it always did
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + " " + c.ext);
    const std::string out = dir / ("out" + c.ext);
    const TRun r = MergeTo(video, out, c.extra + " -y");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ProbeStream(out, "v:0", "r_frame_rate").at("r_frame_rate"), c.rate);
    EXPECT_EQ(Packets(out).times.size(), c.frames);
  }
}

TEST_F(MergeSourcePictureTest, SourceQualityUsesNoMoreBitsThanTheSource) {
  for (const char* rate : {"150k", "600k"}) {
    SCOPED_TRACE(rate);
    const std::string video = Make(std::string("clip") + rate + ".mp4",
                                   "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -c:v libx264 -pix_fmt yuv420p -b:v " +
                                       std::string(rate));
    const std::string out = dir / "out.mp4";
    const TRun r = MergeTo(video, out, "-y");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const TPackets source = Packets(video), merged = Packets(out);
    ASSERT_EQ(merged.times.size(), source.times.size());
    EXPECT_LE(merged.bytes, source.bytes);
    // Not starved either: the usual encoder at about the source's rate.
    EXPECT_GT(merged.bytes, source.bytes / 2);
  }
}

TEST_F(MergeSourcePictureTest, VariableRateSourceKeepsItsPicturesAndTimes) {
  // 30 pictures a second, then 15, then 30 again: 90 pictures over 4 s.
  const std::string video = Make("vfr.mp4",
                                 "-f lavfi -i testsrc2=s=160x120:r=30:d=3 "
                                 "-vf \"setpts='if(lt(N,30),N/30,if(lt(N,60),1+(N-30)/15,3+(N-60)/30))/TB'\" "
                                 "-fps_mode vfr -c:v libx264 -pix_fmt yuv420p");
  const TPackets source = Packets(video);
  ASSERT_EQ(source.times.size(), 90u);
  for (const char* ext : {".mp4", ".mov", ".mkv"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir / (std::string("out") + ext);
    const TRun r = MergeTo(video, out, "-y");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const TPackets merged = Packets(out);
    ASSERT_EQ(merged.times.size(), source.times.size());
    for (std::size_t i = 0; i < source.times.size(); ++i)
      EXPECT_NEAR(merged.times[i], source.times[i], 0.002) << "picture " << i;
  }
}

TEST_F(MergeSourcePictureTest, InterlacedSourceIsDeinterlacedWhenReencoded) {
  // 25 interlaced pictures a second, top field first, flagged so in the stream.
  const std::string video = Make("tape.mp4",
                                 "-f lavfi -i testsrc2=s=320x240:r=50:d=2 -vf tinterlace=interleave_top,setfield=tff "
                                 "-c:v libx264 -flags +ildct+ilme -x264opts tff=1 -pix_fmt yuv420p");
  ASSERT_EQ(test::ProbeStream(video, "v:0", "field_order").at("field_order"), "tt");
  ASSERT_EQ(Looks(video), "TFF");
  const struct {
    std::string extra, looks, fieldOrder, plan;
  } cases[] = {
      {"", "Progressive", "progressive", "picture: encoded (the quality setting re-encodes), deinterlaced;"},
      {"--deinterlace off", "TFF", "", "picture: encoded (the quality setting re-encodes);"},
      {"--rotate 1 --quality 1", "Progressive", "", ", deinterlaced;"},
      // A copy keeps the fields and their flags; "on" encodes.
      {"--copy", "TFF", "tt", "picture: copied (interlaced, kept as it is for the player to deinterlace);"},
      {"--copy --deinterlace on", "Progressive", "progressive",
       "picture: encoded (deinterlacing needs new pixels), deinterlaced;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string out = dir / "out.mp4";
    const TRun r = MergeTo(video, out, c.extra + " -y -v");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE((r.out + r.err).find(c.plan), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Looks(out), c.looks);
    EXPECT_EQ(Packets(out).times.size(), 50u);  // one picture per interlaced picture
    if (!c.fieldOrder.empty()) {
      EXPECT_EQ(test::ProbeStream(out, "v:0", "field_order").at("field_order"), c.fieldOrder);
    }
  }
}

}  // namespace
}  // namespace qv
