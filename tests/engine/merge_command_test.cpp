// quorvane merge as a process: a merge into every container, the failures a
// user meets, --dry-run, the shipped logo and Ctrl-C. Outputs checked with ffprobe.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MediaFile;
namespace fs = std::filesystem;

using test::TRun;

class MergeCommandTest : public ::testing::Test {
 protected:
  // Starts `program merge args` (args already quoted for the shell).
  pid_t Spawn(const std::string& args, const std::string& program = QV_QUORVANE_PATH) {
    return test::SpawnCommand(dir, program, "merge", args);
  }
  TRun Wait(pid_t pid) { return test::WaitCommand(dir, pid, 120s); }
  TRun Run(const std::string& args, const std::string& program = QV_QUORVANE_PATH) {
    return Wait(Spawn(args, program));
  }
  static std::string Q(const std::string& s) { return test::ShellQuote(s); }
  // The two inputs of every merge here: 2 s of 320x240 video with a 48 kHz
  // stereo tone, and 2 s of a 44.1 kHz mono tone.
  static std::string Inputs() { return Q(MediaFile("video_audio.mp4")) + " " + Q(MediaFile("audio.mp3")); }
  bool DirEmpty() const {
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.path().filename() != "stdout.txt" && e.path().filename() != "stderr.txt") return false;
    return true;
  }

  // The shipped badge over the top right corner of `marked`, and nothing
  // else changed against the same merge without a logo.
  void ExpectBadgeTopRight(const std::string& marked) {
    const std::string plain = dir / "plain.mkv";
    ASSERT_EQ(Run(Inputs() + " -o " + Q(plain)).exitCode, 0);
    const test::TRgbPicture a = test::DecodedPicture(plain, 320, 240, 10);
    const test::TRgbPicture b = test::DecodedPicture(marked, 320, 240, 10);
    ASSERT_EQ(a.pixels.size(), 320u * 240 * 3);
    ASSERT_EQ(b.pixels.size(), a.pixels.size());
    auto distance = [&](int x, int y, int w, int h) {
      const auto m = a.Mean(x, y, w, h), n = b.Mean(x, y, w, h);
      return std::abs(m[0] - n[0]) + std::abs(m[1] - n[1]) + std::abs(m[2] - n[2]);
    };
    // The 120x40 badge sits 10 pixels from the top and right edges, so at x 190.
    EXPECT_GT(distance(190, 10, 120, 40), 30);
    EXPECT_LT(distance(10, 190, 120, 40), 3);
    // Its mark: an orange disc (centre 22,20 in the badge) with a white play triangle.
    const auto disc = b.Mean(190 + 11, 10 + 18, 4, 4);
    EXPECT_GT(disc[0], 200) << disc[0] << " " << disc[1] << " " << disc[2];
    EXPECT_GT(disc[1], 120);
    EXPECT_LT(disc[1], 210);
    EXPECT_LT(disc[2], 90);
    for (double channel : b.Mean(190 + 20, 10 + 18, 3, 4)) EXPECT_GT(channel, 220);
  }

  test::TTempDir dir;
};

struct TContainerCase {
  const char* name;
  const char* videoCodec;   // the container's default video encoder, as ffprobe names it
  const char* secondAudio;  // mp2, which the mp4 reader calls mp3 (same object type)
  const char* defaults;     // default flags of the two audio tracks; "00" where the container keeps none
};

void PrintTo(const TContainerCase& c, std::ostream* os) { *os << c.name; }

class MergeContainerTest : public MergeCommandTest, public ::testing::WithParamInterface<TContainerCase> {};

TEST_P(MergeContainerTest, PictureThenChosenAudioThenOwnSound) {
  const TContainerCase& c = GetParam();
  const std::string out = dir / (std::string("merged.") + c.name);
  const TRun r = Run(Inputs() + " -o " + Q(out) + " --container " + c.name);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  // Not a terminal: each progress report is a line of its own, with the percentage.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(frame=\d+ size=\d+kB +\d+% left=\d+s\n)"))) << r.err;

  const std::vector<std::string> layout = test::ProbeStreams(out);
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_TRUE(layout[0].starts_with(std::string("video:") + c.videoCodec + ":")) << layout[0];
  EXPECT_TRUE(layout[1].starts_with("audio:aac:")) << layout[1];
  EXPECT_TRUE(layout[2].starts_with(std::string("audio:") + c.secondAudio + ":")) << layout[2];
  // The first track is the audio file's mono tone at 44.1 kHz, the second the
  // video's own stereo sound at 22.05 kHz.
  const auto a0 = test::ProbeStream(out, "a:0", "sample_rate,channels");
  EXPECT_EQ(a0.at("sample_rate"), "44100");
  EXPECT_EQ(a0.at("channels"), "1");
  const auto a1 = test::ProbeStream(out, "a:1", "sample_rate,channels");
  EXPECT_EQ(a1.at("sample_rate"), "22050");
  EXPECT_EQ(a1.at("channels"), "2");
  EXPECT_EQ(test::AudioDefaults(out), c.defaults);
  EXPECT_EQ(test::ProbeStream(out, "v:0", "r_frame_rate").at("r_frame_rate"), "25/1");  // the source's
  EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 2.0, 0.1);
  EXPECT_NEAR(test::DecodedSeconds(out, "a:0"), 2.0, 0.1);
  EXPECT_NEAR(test::DecodedSeconds(out, "a:1"), 2.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Containers, MergeContainerTest,
                         ::testing::Values(TContainerCase{"asf", "msmpeg4v3", "mp2", "00"},
                                           TContainerCase{"mp4", "h264", "mp3", "10"},
                                           TContainerCase{"avi", "mpeg4", "mp2", "00"},
                                           TContainerCase{"wmv", "msmpeg4v3", "mp2", "00"},
                                           TContainerCase{"mov", "h264", "mp2", "10"},
                                           TContainerCase{"mkv", "h264", "mp2", "10"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MergeCommandTest, UnusableInputsFailWithTheJobLogLineAndLeaveNothing) {
  const std::string video = MediaFile("video_audio.mp4"), audio = MediaFile("audio.mp3");
  const std::string videoOnly = MediaFile("video_only.mp4");
  const std::string missing = dir / "missing.mp4";
  // The job log's line, then the command line's own words where the job log
  // does not name the file.
  const struct {
    std::string video, audio, line, explained;
  } cases[] = {
      {missing, audio, "***Video file open error: " + missing + ": No such file or directory\n", ""},
      {video, missing, "***Audio file open error: " + missing + ": No such file or directory\n", ""},
      {audio, video, "***No video stream\n",
       "quorvane merge: " + audio + " has no video stream, but " + video +
           " has one: the two files seem swapped; give the video file first, then the audio file\n"},
      {audio, audio, "***No video stream\n",
       "quorvane merge: " + audio +
           " has no video stream; the first file must be a video file (were the two files swapped?)\n"},
      {video, videoOnly, "***No audio stream\n",
       "quorvane merge: " + videoOnly + " has no audio stream, but " + video + " has one: the two files seem swapped"},
      {videoOnly, videoOnly, "***No audio stream\n",
       "quorvane merge: " + videoOnly +
           " has no audio stream; the second file must be an audio file (were the two files swapped?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video + " " + c.audio);
    const TRun r = Run(Q(c.video) + " " + Q(c.audio) + " -o " + Q(dir / "out.mkv"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.line + c.explained), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(DirEmpty());
  }
}

TEST_F(MergeCommandTest, WrongCommandLinesAreUsageErrors) {
  const std::string out = " -o " + Q(dir / "out.mkv");
  const struct {
    std::string args, message;
  } cases[] = {
      {Inputs() + " --frobnicate" + out, "unknown option \"--frobnicate\""},
      {Inputs() + " --frobnicate=1" + out, "unknown option \"--frobnicate\""},
      {Inputs() + " -yv" + out, "unknown option \"-yv\""},
      {Inputs() + out + " --logo", "--logo needs a value (0 to 2)"},
      {Inputs() + " -o --dry-run", "-o needs a value"},
      {Inputs() + " --dry-run=yes" + out, "--dry-run takes no value"},
      {Inputs() + " --container flv" + out, "--container takes asf, mp4, avi, wmv, mov or mkv, not \"flv\""},
      {Inputs() + " --volume 11" + out, "--volume takes 0 to 10, not \"11\""},
      {Inputs() + " --rotate -1" + out, "--rotate takes 0 to 4, not \"-1\""},
      {Inputs() + " --quality=4" + out, "--quality takes 0 to 3, not \"4\""},
      {Inputs() + " --aspect 8" + out, "--aspect takes 0 to 7, not \"8\""},
      // The size is checked whatever the quality, though only quality 1 uses it.
      {Inputs() + " --size big" + out, "--size \"big\" is not a frame size: write WIDTHxHEIGHT, for example 320x240"},
      {Inputs() + " --quality 1 --size 321x240" + out,
       "--size \"321x240\": the width and the height must be even numbers"},
      {Inputs() + " --fps 0" + out,
       "--fps \"0\" is not a frame rate: give source, a number above 0, for example 30 or 29.97, or a fraction such "
       "as 30000/1001"},
      {Inputs() + " --deinterlace yes" + out, "--deinterlace takes auto, on or off, not \"yes\""},
      {Inputs() + " --sync on" + out, "--sync takes off or auto, not \"on\""},
      {Inputs() + " --delay 200 --sync auto" + out,
       "--sync auto finds the delay itself: give either --sync auto or --delay, not both"},
      {Q(MediaFile("video_audio.mp4")) + out, "give the audio file after the video file " + MediaFile("video_audio.mp4")},
      {out, "give the video file and the audio file"},
      {Inputs() + " extra.mp3" + out, "give the audio file after the video file extra.mp3"},
      {Inputs() + " " + Inputs() + out, "with several pairs -o names a folder, not a file (" + dir / "out.mkv" + ")"},
      {Inputs() + " --jobs 0 -o " + Q(dir / "batch"), "--jobs \"0\" is not a number of jobs: give 1 to 16"},
      // An extension the merge does not write is refused, not replaced silently.
      {Inputs() + " -o " + Q(dir / "out.webm"),
       "the merge does not write .webm files (" + dir / "out.webm" +
           "): name the output .asf, .mp4, .avi, .wmv, .mov or .mkv, or choose the container with --container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const TRun r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "quorvane merge: " + c.message +
                         "\nusage: quorvane merge VIDEO AUDIO [options]\n"
                         "  quorvane merge --help tells each option and what its values do\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(DirEmpty());
  }
}

TEST_F(MergeCommandTest, HelpSaysWhatEachValueDoesAndVersionAnswers) {
  const TRun help = Run("--help");
  EXPECT_EQ(help.exitCode, 0) << help.err;
  for (const char* line :
       {"  --container NAME", "mkv  MKV: for computers; can hold several audio tracks and subtitles",
        "  --quality N", "0    same as the source", "1    standard: MPEG-4 at the --size frame size", "2    high:",
        "3    lossless: each stream is copied when the container can hold it", "  --copy", "  --drop-own-sound",
        "  --delay MS", "  --length MODE", "video   as the video",
        "  --aspect N", "5    phone 9:16", "  --volume N", "0        unchanged (default)",
        "1 to 10  n+1 times as loud", "  --rotate N", "1    turned 90° clockwise",
        "4    turned 90° counter-clockwise, then flipped upside down", "  --logo N", "2    in the top left corner",
        "  --size WxH", "  --fps RATE", "frame rate: source (default)", "  --deinterlace MODE",
        "auto  when VIDEO says it is interlaced", "off   never", "  -y, --overwrite", "  --dry-run", "  -v, --verbose", "  --version"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  // English throughout: the only Chinese is the default folder's name.
  std::string text = help.out;
  text.erase(text.find("我的视频音频合并文件"), std::string_view("我的视频音频合并文件").size());
  EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0xE3 && static_cast<unsigned char>(c) <= 0xE9;  // CJK lead bytes
  })) << text;

  const TRun merge = Run(Inputs() + " --version");
  EXPECT_EQ(merge.exitCode, 0);
  EXPECT_TRUE(std::regex_match(merge.out, std::regex(R"(quorvane \d+\.\d+(\.\d+)?\n)"))) << merge.out;
  const TRun top = Wait(test::SpawnCommand(dir, QV_QUORVANE_PATH, "--version", ""));
  EXPECT_EQ(top.exitCode, 0);
  EXPECT_EQ(top.out, merge.out);
}

TEST_F(MergeCommandTest, DryRunPrintsOptionsAndOutputAndCreatesNothing) {
  test::ScopedEnv home("HOME", dir.Path().string());
  // The source's rate kept, and at most its bit rate, as ffprobe reads it.
  const std::string sourceKbits =
      std::to_string(std::stoll(test::ProbeStream(MediaFile("video_audio.mp4"), "v:0", "bit_rate").at("bit_rate")) / 1000);
  const std::string options =
      "options: -c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v " + sourceKbits +
      "k -map 0:0 -map 1:0 -map 0:1 "
      "-c:a:1 mp2 -b:a:1 64k -ar:2 22050 -disposition:a:0 default -disposition:a:1 0 -pix_fmt yuv420p"
      " -metadata:s:1 \"title=音乐\" -metadata:s:1 \"handler_name=音乐\" -metadata:s:1 language=und"
      " -metadata:s:2 \"title=原声\" -metadata:s:2 \"handler_name=原声\" -metadata:s:2 language=und\n";
  const struct {
    std::string args, output, notes;
  } cases[] = {
      // The window's defaults: MP4 in the default folder, named after both inputs.
      {"", dir / "我的视频音频合并文件/video_audio+audio.MP4", ""},
      {" -o " + Q(dir / "mine.mov"), dir / "mine.mov", ""},
      // A folder, new or there: the inputs' names in it.
      {" -o " + Q(dir / "new/"), dir / "new/video_audio+audio.MP4", ""},
      {" -o " + Q(dir.Path().string()), dir / "video_audio+audio.MP4", ""},
      {" -o " + Q(dir / "mine.MKV"), dir / "mine.MKV", ""},
      // Whenever the written name differs from the one given, it is said.
      {" --container mkv -o " + Q(dir / "mine"), dir / "mine.MKV",
       "quorvane merge: the output is written as " + dir / "mine.MKV" + ", with the extension of the MKV container\n"},
      {" -o " + Q(dir / "mine"), dir / "mine.MP4",
       "quorvane merge: the output is written as " + dir / "mine.MP4" + ", with the extension of the MP4 container\n"},
      {" -o " + Q(dir / "mine.mp4") + " --container avi", dir / "mine.AVI",
       "quorvane merge: the output is written as " + dir / "mine.AVI" + ", with the extension of the AVI container\n"},
      {" -o " + Q(dir / "mine.webm") + " --container=mkv", dir / "mine.MKV",
       "quorvane merge: the output is written as " + dir / "mine.MKV" + ", with the extension of the MKV container\n"},
      // A size without quality 1 or 3 is checked, then said to have no effect.
      {" --size 640x480 -o " + Q(dir / "mine.mp4"), dir / "mine.mp4",
       "quorvane merge: --size applies only with --quality 1 or 3; the picture keeps the source's size\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const TRun r = Run(Inputs() + c.args + " --dry-run");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, options + "output: " + c.output + "\nstreams: picture: encoded (the quality setting re-encodes); "
                     "audio file: encoded (the quality setting re-encodes); own sound: encoded (the quality setting re-encodes)\n"
                     "tracks: 1 \"音乐\" und, 2 \"原声\" und\n");
    EXPECT_EQ(r.err, c.notes);
    EXPECT_TRUE(DirEmpty());
  }
}

TEST_F(MergeCommandTest, OptionsEndAtDoubleDashAndTakeValuesAfterAnEqualsSign) {
  // Inputs whose names begin with a dash, reached through "--".
  fs::copy_file(MediaFile("video_audio.mp4"), dir / "-v.mp4");
  fs::copy_file(MediaFile("audio.mp3"), dir / "-a.mp3");
  const TRun r = Wait(test::SpawnCommand(dir, QV_QUORVANE_PATH, "merge",
                                         "--quality=1 --size=640x480 --aspect=1 --volume=2 --fps=25 -o " +
                                             Q(dir / "out.mkv") + " --dry-run -- " + Q(dir / "-v.mp4") + " " +
                                             Q(dir / "-a.mp3")));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("-c:v mpeg4 -qscale:v 1 -s 640x480 -aspect 16:9 -b:v 8328k -r 25 -b:v 8328k -vol 768"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("output: " + dir / "out.mkv\n"), std::string::npos) << r.out;
}

TEST_F(MergeCommandTest, LogoLaysTheShippedWatermarkOverTheTopRightCorner) {
  const std::string logo = (fs::path(QV_QUORVANE_PATH).parent_path() / "watermark.png").string();
  const TRun dry = Run(Inputs() + " --logo 1 --dry-run");
  EXPECT_NE(dry.out.find("-vf \"movie=" + logo + " [watermark]; [in] [watermark] overlay=main_w-overlay_w-10:10 [out]\""),
            std::string::npos)
      << dry.out;

  const std::string marked = dir / "marked.mkv";
  const TRun r = Run(Inputs() + " --logo 1 -o " + Q(marked));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectBadgeTopRight(marked);
}

TEST_F(MergeCommandTest, LogoFromAFolderNamedWithFilterGraphSyntax) {
  // Each character is syntax for the option string, the filter graph or the
  // movie filter's options; "k=v" right after the temporary folder's plain
  // characters would make an option name of them.
  const fs::path bin = dir.Path() / "k=v" / R"(qv o'brien, [a;b] \ "c":d)";
  fs::create_directories(bin);
  fs::copy_file(QV_QUORVANE_PATH, bin / "quorvane");
  fs::copy_file(fs::path(QV_QUORVANE_PATH).parent_path() / "watermark.png", bin / "watermark.png");
  const std::string marked = dir / "marked.mkv";
  const TRun r = Run(Inputs() + " --logo 1 -o " + Q(marked), (bin / "quorvane").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectBadgeTopRight(marked);
}

TEST_F(MergeCommandTest, MissingLogoIsNamedBeforeAnythingRuns) {
  // A copy of the program in a folder without the logo (nor an installed one).
  const fs::path bin = dir.Path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(QV_QUORVANE_PATH, bin / "quorvane");
  const std::string out = dir / "out.mkv";
  const TRun r = Run(Inputs() + " --logo 2 -o " + Q(out), (bin / "quorvane").string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("quorvane merge: the logo " + (bin / "watermark.png").string() + " is missing"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(MergeCommandTest, CtrlCAndTermStopAndKeepWhatWasDone) {
  // A minute of video: long enough to be stopped after the first progress report.
  const std::string video = dir / "minute.mp4";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30:duration=60 -c:v mpeg4 "
                         "-q:v 8 " + Q(video)).c_str()),
            0);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = dir / "out.mkv";
    fs::remove(dir / "stderr.txt");
    const pid_t pid = Spawn(Q(video) + " " + Q(MediaFile("audio.mp3")) + " -y -o " + Q(out));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until &&
           test::ReadFileText(dir / "stderr.txt").find("frame=") == std::string::npos)
      std::this_thread::sleep_for(10ms);
    ::kill(pid, signal);
    const TRun r = Wait(pid);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("quorvane merge: stopped; " + out + " holds what was done so far"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // A playable file with the picture up to the stop: its trailer was written.
    const std::vector<std::string> layout = test::ProbeStreams(out);
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_TRUE(layout[0].starts_with("video:h264:")) << layout[0];
    const double seconds = test::ProbeDuration(out);
    EXPECT_GT(seconds, 0.0);
    EXPECT_LT(seconds, 59.0);
  }
}

TEST_F(MergeCommandTest, InputCutShortIsReportedAndWhatWasReadIsKept) {
  // Copies of the video file that promise 2 s and hold about one.
  for (const std::string ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    const std::string whole = dir / ("whole." + ext), half = dir / ("half." + ext), out = dir / "out.mkv";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + Q(MediaFile("video_audio.mp4")) +
                           " -c copy -movflags +faststart " + Q(whole))
                              .c_str()),
              0);
    const std::string bytes = test::ReadFileText(whole);
    std::ofstream(half, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const TRun r = Run(Q(half) + " " + Q(MediaFile("audio.mp3")) + " -o " + Q(out));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(quorvane merge: Input #0 ended early, after 00:00:0[01]\.\d+ of )"
                                                    R"(00:00:02\.\d+: the file is cut short\n)"
                                                    R"(quorvane merge: .*out\.mkv holds what was read\n$)")))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::ProbeStreams(out).size(), 3u);
    EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 1.0, 0.3);
    fs::remove(out);
  }
}

TEST_F(MergeCommandTest, FolderThatCannotBeMadeIsNamedWithTheReason) {
  std::ofstream(dir / "file.txt") << "not a folder";
  const std::string folder = dir / "file.txt/sub";
  const TRun r = Run(Inputs() + " -o " + Q(folder + "/out.mkv"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("quorvane merge: cannot create the folder " + folder + ": Not a directory\n"), std::string::npos)
      << r.err;
}

// A merge whose output cannot be written whole: it fails, says so, and leaves
// neither the half-written file nor the folders it made for it.
void ExpectFailedMergeLeavesNothing(const TRun& r, const fs::path& made, const std::string& reason) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quorvane merge: no output file was kept\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(made)) << made;
}

TEST_F(MergeCommandTest, FullDiskLeavesNoFileAndNoFolder) {
  const fs::path disk = dir.Path() / "disk";
  fs::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=200k tmpfs " + Q(disk.string()) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here";
  const TRun r = Run(Inputs() + " -o " + Q((disk / "new/sub/out.mp4").string()));
  ExpectFailedMergeLeavesNothing(r, disk / "new", "No space left on device");
  std::system(("umount " + Q(disk.string())).c_str());
}

TEST_F(MergeCommandTest, FileSizeLimitLeavesNoFileAndNoFolder) {
  // The same failure where no file system can be mounted: writes past 200 kB fail.
  const fs::path made = dir.Path() / "new";
  const std::string cmd = "ulimit -f 200; trap '' XFSZ; ASAN_OPTIONS=detect_leaks=0 exec " + Q(QV_QUORVANE_PATH) +
                          " merge " + Inputs() + " -o " + Q((made / "sub/out.mp4").string()) + " </dev/null >" +
                          Q(dir / "stdout.txt") + " 2>" + Q(dir / "stderr.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ExpectFailedMergeLeavesNothing(Wait(pid), made, "File too large");
}

}  // namespace
}  // namespace qv
