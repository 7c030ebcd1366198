// quorvane convert as a process: jobs, failures, help, and Ctrl-C.
#include <chrono>
#include <filesystem>
#include <thread>

#include "CommandTestSupport.h"
#include "TranscodeTestSupport.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MediaFile;

using test::TRun;

class ConvertCommandTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
  }
  // Starts quorvane convert with args (already quoted for the shell).
  pid_t Spawn(const std::string& args) { return test::SpawnCommand(dir, QV_QUORVANE_PATH, "convert", args); }
  TRun Wait(pid_t pid, std::chrono::seconds limit = 60s) { return test::WaitCommand(dir, pid, limit); }
  TRun Run(const std::string& args) { return Wait(Spawn(args)); }
  static std::string Q(const std::string& s) { return "'" + s + "'"; }

  test::TTempDir dir;
};

TEST_F(ConvertCommandTest, CopiesWithPerFileOptions) {
  const std::string out = dir / "out.mkv";
  // -ss before an input applies to it; -t after the last input to the output.
  const TRun r = Run("-loglevel warning -ss 1 -i " + Q(MediaFile("video_audio.mp4")) + " -i " +
                     Q(MediaFile("audio.mp3")) + " -map 0:0 -map 1:0 -c copy -t 0.5 " + Q(out));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // At warning level only the last progress line and nothing of the info lines.
  EXPECT_EQ(r.err.find("Stream mapping:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame="), std::string::npos) << r.err;
  const std::vector<std::string> streams = test::ProbeStreams(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].starts_with("video:mpeg4:")) << streams[0];
  EXPECT_TRUE(streams[1].starts_with("audio:mp3:")) << streams[1];
  const test::TMediaSummary got = test::ReadMedia(out);
  // The video starts at the key frame before 1 s and runs for half a second.
  EXPECT_NEAR(got.Seconds(0), 0.54, 0.05);
  EXPECT_NEAR(got.Seconds(1), 0.5, 0.05);
}

TEST_F(ConvertCommandTest, FailuresCarryTheEngineMessage) {
  struct TCase {
    std::string args;
    int exitCode;
    std::string line;  // the last line of stderr
  };
  const std::string in = Q(MediaFile("video_audio.mp4"));
  const std::string missing = dir / "missing.mp4";
  for (const TCase& c : std::vector<TCase>{
           {"-i " + Q(missing) + " " + Q(dir / "o.mkv"), 1, "quorvane convert: " + missing + ": No such file or directory"},
           {"-i " + in + " -c copy -vol 512 " + Q(dir / "o.mkv"), 1,
            "quorvane convert: -acodec copy and -vol are incompatible (frames are not decoded)"},
           {"-i " + in + " -c:v nosuchcodec " + Q(dir / "o.mkv"), 1, "quorvane convert: Unknown encoder 'nosuchcodec'"},
           // The smallest int minus 8 overflowed (the sanitizer build ends there).
           {"-i " + in + " -dc -2147483648 " + Q(dir / "o.mkv"), 1,
            "quorvane convert: Invalid intra DC precision -2147483648: it must be from 0 to 24"},
           {"-i " + in + " -dc 25 " + Q(dir / "o.mkv"), 1,
            "quorvane convert: Invalid intra DC precision 25: it must be from 0 to 24"},
           {"-i " + in, 2, "usage: quorvane convert [options] -i INPUT [[options] -i INPUT]... [options] OUTPUT"},
           {"-i " + Q("unicode:" + missing) + " " + Q(dir / "o.mkv"), 1,
            "quorvane convert: unicode:" + missing + ": No such file or directory"},
       }) {
    const TRun r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.line + "\n"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "o.mkv")) << c.args;
  }
}

// A job with nothing to write keeps no file, and says so.
TEST_F(ConvertCommandTest, AnOutputWithNothingInItIsNotKeptAndSaysSo) {
  const std::string out = dir / "empty.mkv";
  const TRun r = Run("-v warning -i " + Q(MediaFile("video_audio.mp4")) + " -t 0 -c:v mpeg4 " + Q(out));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Output file #0 is empty: nothing was written, so it is not kept"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// However it is named, an input is never the output: writing would empty it
// before it is read. -y changes nothing.
TEST_F(ConvertCommandTest, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
  const std::string in = dir / "in.mp4";
  std::filesystem::copy_file(MediaFile("video_audio.mp4"), in);
  const std::uintmax_t size = std::filesystem::file_size(in);
#ifdef _WIN32
  std::filesystem::create_hard_link(in, dir / "link.mp4");  // a symbolic link needs a privilege there
#else
  std::filesystem::create_symlink(in, dir / "link.mp4");
#endif
  const std::string link = dir / "link.mp4", dotted = dir / "./in.mp4";
  for (const std::string& out : {in, "file:" + in, "unicode:" + in, link, dotted}) {
    const TRun r = Run("-y -i " + Q(in) + " -c copy " + Q(out));
    EXPECT_EQ(r.exitCode, 1) << out << "\n" << r.err;
    EXPECT_NE(r.err.find("quorvane convert: " + out + " is input #0: writing it would destroy that input\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::filesystem::file_size(in), size) << out;
  }
  EXPECT_EQ(test::ReadMedia(in).packets.size(), 2u);
}

// A second pass that cannot fit the first pass's statistics into the bit
// rate fails its job; the library's own refusal would bring the process down.
TEST_F(ConvertCommandTest, ASecondPassBelowItsBitRateFailsTheJobNotTheProcess) {
  const std::string in = Q(MediaFile("video_audio.mp4"));
  const std::string log = Q(dir / "stats");
  ASSERT_EQ(Run("-i " + in + " -an -c:v mpeg4 -pass 1 -passlogfile " + log + " " + Q(dir / "first.mkv")).exitCode, 0);
  // Below the fixed bits of the first pass; below its bits at the coarsest
  // quantiser; and enough.
  for (const char* rate : {"10k", "100k", "400k"}) {
    const std::string out = dir / (std::string(rate) + ".mkv");
    const TRun r = Run("-i " + in + " -an -c:v mpeg4 -pass 2 -passlogfile " + log + " -b:v " + rate + " " + Q(out));
    if (std::string(rate) != "400k") {
      EXPECT_EQ(r.exitCode, 1) << rate << "\n" << r.err;
      EXPECT_NE(r.err.find("[mpeg4] requested bitrate is too low"), std::string::npos) << rate << "\n" << r.err;
      EXPECT_NE(r.err.find("quorvane convert: transcode_init() error: "), std::string::npos) << rate << "\n" << r.err;
      EXPECT_FALSE(std::filesystem::exists(out)) << rate;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      const test::TMediaSummary got = test::ReadMedia(out);
      ASSERT_EQ(got.streams, std::vector<std::string>{"video:mpeg4"});
      EXPECT_EQ(got.packets[0].size(), 50u);
    }
  }
}

TEST_F(ConvertCommandTest, UnicodeUrlsReadAndWritePathsWithChineseAndBlanks) {
  // UTF-8 text throughout: a std::string path would be read in the ANSI code page on Windows.
  const std::string folder = dir.Path().string() + "/视频 文件";
  std::filesystem::create_directory(test::Utf8Path(folder));
  const std::string in = folder + "/输入 片段.mp4", out = folder + "/输出 片段.mp4";
  std::filesystem::copy_file(MediaFile("video_audio.mp4"), test::Utf8Path(in));
  // mp4 goes back to its header at the end: the output is written and sought.
  const TRun r = Run("-loglevel warning -i " + Q("unicode:" + in) + " -c copy " + Q("unicode:" + out));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> streams = test::ProbeStreams(out);
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams, test::ProbeStreams(in));
}

TEST_F(ConvertCommandTest, HelpListsTheOptionTable) {
  const std::string out = test::Capture(std::string("ASAN_OPTIONS=detect_leaks=0 ") + QV_QUORVANE_PATH + " convert --help");
  const auto row = [](const char* head, const char* help) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-28s %s\n", head, help);
    return std::string(line);
  };
  for (const std::string& line : {row("-i <filename>", "input file name"), row("-y", "overwrite output files"),
                                  row("-stats", "print progress report during encoding")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  std::size_t rows = 0;
  for (const TOptionDef& row : TCustomFFmpeg::OptionTable())
    if (row.name != nullptr && *row.name && out.find(std::string("  -") + row.name + " ") != std::string::npos) ++rows;
  EXPECT_EQ(rows, TCustomFFmpeg::OptionTable().size());
}

TEST_F(ConvertCommandTest, InterruptStopsAndKeepsAPlayableFile) {
  QV_SKIP_ON_WINDOWS(test::kNoConsole);
  const std::string out = dir / "out.mkv";
  // Paced at real time: ten seconds of input (the two-second clip five
  // times) take ten seconds, far more than a loaded machine needs to stop it.
  // Clusters of at most 100 ms are written as they fill.
  const pid_t pid = Spawn("-re -stream_loop 4 -i " + Q(MediaFile("video_audio.mp4")) +
                          " -c copy -cluster_time_limit 100 " + Q(out));
  // Ctrl-C once packets are in the file (more than its header): the job runs
  // and Ctrl-C is handled. The bound only ends a hang.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until &&
         !(std::filesystem::exists(out, ec) && std::filesystem::file_size(out, ec) > 20000 && !ec))
    std::this_thread::sleep_for(10ms);
  test::Interrupt(pid);
  const TRun r = Wait(pid);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("quorvane convert: stopped"), std::string::npos) << r.err;
  const test::TMediaSummary got = test::ReadMedia(out);
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_GT(got.packets[0].size(), 0u);
  EXPECT_LT(got.packets[0].size(), 250u);  // fewer than the whole
  EXPECT_GT(test::ProbeDuration(out), 0.0);  // trailer written
}

}  // namespace
}  // namespace qv
