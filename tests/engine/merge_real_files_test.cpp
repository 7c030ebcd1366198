// quorvane merge on the files people have: outputs that would destroy an
// input or replace a file, phone videos with a display rotation, any channel
// layout, 10-bit and 4:2:2 pictures, and inputs of different lengths.
// Fixtures are made here with the ffmpeg program; outputs are read back with it.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TRun;

class MergeRealFilesTest : public test::TMergeProcessTest {
 protected:
  // The md5 of every packet of one stream, as the ffmpeg program copies them.
  static std::string PacketHash(const std::string& path, const std::string& stream) {
    return test::Capture("ffmpeg -nostdin -v error -i " + Q(path) + " -map 0:" + stream +
                         " -c copy -f streamhash -hash md5 - | cut -d, -f3");
  }
  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MergeRealFilesTest, AnOutputThatWouldDestroyAnInputOrReplaceAFileIsRefused) {
  const std::string video = Make("clip.mp4", "-f lavfi -i testsrc2=s=64x48:d=1 -f lavfi -i sine=d=1 -c:v mpeg4 -c:a aac");
  const std::string audio = Make("music.m4a", "-f lavfi -i sine=f=660:d=1 -c:a aac");
  // A second name of each: a hard link to the video, a symbolic link to the audio.
  fs::create_directories(dir / "sub");
  fs::create_hard_link(video, dir / "hard.mp4");
  fs::create_symlink(audio, dir / "soft.mp4");
  std::ofstream(dir / "taken.mp4") << "keep me";
  const std::string videoBytes = Bytes(video), audioBytes = Bytes(audio);
  const struct {
    std::string output, extra;
    int exitCode;
    std::string message;  // in stderr
  } cases[] = {
      {video, "", 2, "is the video file itself"},
      {video, "-y", 2, "is the video file itself"},
      {dir / "sub/../clip.mp4", "", 2, "is the video file itself"},
      {dir / "hard.mp4", "-y", 2, "is the video file itself"},
      {dir / "soft.mp4", "-y", 2, "is the audio file itself"},
      {dir / "taken.mp4", "", 1, "exists; give -y (--overwrite) to replace it"},
      {dir / "taken.mp4", "--dry-run", 1, "exists; give -y (--overwrite) to replace it"},
      {dir / "new/deeper/out.mkv", "", 0, ""},
      {dir / "taken.mp4/out.mkv", "", 1, dir / "taken.mp4/out.mkv" + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " " + c.extra);
    const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(c.output) + " " + c.extra);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Bytes(video), videoBytes);
    EXPECT_EQ(Bytes(audio), audioBytes);
    EXPECT_EQ(Bytes(dir / "taken.mp4"), "keep me");
  }
  EXPECT_EQ(test::ProbeStreams(dir / "new/deeper/out.mkv").size(), 3u);

  const TRun replaced = Merge(Q(video) + " " + Q(audio) + " -o " + Q(dir / "taken.mp4") + " --overwrite");
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(test::ProbeStreams(dir / "taken.mp4").size(), 3u);
}

// Which corner of a picture holds the red mark: 0 top left, 1 top right,
// 2 bottom right, 3 bottom left (clockwise, so a clockwise quarter turn adds 1).
struct TCorner {
  int width = 0, height = 0, corner = -1;
};

TCorner RedCorner(const std::string& path, bool autorotate) {
  // A PPM picture says its own size, as turned by the reader.
  const std::string ppm = test::Capture(std::string("ffmpeg -nostdin -v error ") + (autorotate ? "" : "-noautorotate ") +
                                        "-i " + test::ShellQuote(path) + " -frames:v 1 -c:v ppm -f image2pipe -");
  TCorner c;
  int header = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d 255%n", &c.width, &c.height, &header) != 2 || header == 0) return c;
  const std::string rgb = ppm.substr(static_cast<std::size_t>(header) + 1);
  const int w = c.width, h = c.height;
  if (rgb.size() != static_cast<std::size_t>(w) * h * 3) return c;
  const int xs[] = {4, w - 5, w - 5, 4}, ys[] = {4, 4, h - 5, h - 5};
  for (int i = 0; i < 4; ++i) {
    const std::size_t at = (static_cast<std::size_t>(ys[i]) * w + xs[i]) * 3;
    if (static_cast<unsigned char>(rgb[at]) > 160 && static_cast<unsigned char>(rgb[at + 2]) < 100) c.corner = i;
  }
  return c;
}

TEST_F(MergeRealFilesTest, PhoneVideosAreTurnedUprightBeforeTheUsersRotation) {
  // 160x120 blue with a red top left corner, as the camera stored it.
  const std::string plain = Make("plain.mp4",
                                 "-f lavfi -i color=c=blue:s=160x120:r=25:d=0.4,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill "
                                 "-c:v libx264 -pix_fmt yuv420p");
  const std::string audio = Make("a.mp3", "-f lavfi -i sine=d=0.4");
  for (int matrix : {0, 90, 180, 270}) {
    const std::string phone =
        Make("phone" + std::to_string(matrix) + ".mp4", "-i " + Q(plain) + " -c copy -metadata:s:v:0 rotate=" + std::to_string(matrix));
    // How players show it: the ffmpeg program turns it upright by default.
    const TCorner upright = RedCorner(phone, true);
    ASSERT_GE(upright.corner, 0) << phone << " " << upright.width << "x" << upright.height;
    const std::string info = test::Capture(std::string(QV_QUORVANE_PATH) + " probe " + Q(phone));
    // The camera's picture has the mark top left, so its corner upright tells the turn.
    const std::string json = test::Capture(std::string(QV_QUORVANE_PATH) + " probe --json " + Q(phone));
    EXPECT_EQ(nlohmann::json::parse(json).at(0).at("streams").at(0).at("rotation"), 90 * upright.corner) << json;
    if (const int turn = 90 * upright.corner; turn == 0) {
      EXPECT_EQ(info.find("Rotation:"), std::string::npos) << info;
    } else {
      EXPECT_NE(info.find("    Rotation: " + std::to_string(turn) + " degrees clockwise for display"), std::string::npos)
          << info;
    }
    for (int choice : {0, 1}) {  // as it is, turned a quarter clockwise
      SCOPED_TRACE("matrix " + std::to_string(matrix) + ", rotation choice " + std::to_string(choice));
      const std::string out = dir / ("out" + std::to_string(matrix) + "_" + std::to_string(choice) + ".mov");
      const TRun r = Merge(Q(phone) + " " + Q(audio) + " -o " + Q(out) + " --rotate " + std::to_string(choice));
      ASSERT_EQ(r.exitCode, 0) << r.err;
      // Read without turning: the pictures themselves must be upright, with no matrix left to apply.
      const TCorner got = RedCorner(out, false);
      EXPECT_EQ(got.width, choice == 0 ? upright.width : upright.height);
      EXPECT_EQ(got.height, choice == 0 ? upright.height : upright.width);
      EXPECT_EQ(got.corner, (upright.corner + choice) % 4);
      EXPECT_EQ(RedCorner(out, true).corner, got.corner);
    }
  }
}

// A lossless merge copies the picture only where the container keeps the
// phone's display rotation; elsewhere the picture is encoded upright.
TEST_F(MergeRealFilesTest, LosslessPhoneVideosStayUprightInEveryContainer) {
  const std::string plain = Make("plain.mp4",
                                 "-f lavfi -i color=c=blue:s=160x120:r=25:d=0.4,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill "
                                 "-f lavfi -i sine=d=0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac");
  const std::string phone = Make("phone.mp4", "-i " + Q(plain) + " -c copy -metadata:s:v:0 rotate=90");
  const std::string audio = Make("a.mp3", "-f lavfi -i sine=d=0.4");
  const TCorner upright = RedCorner(phone, true);
  ASSERT_EQ(upright.width, 120);
  for (const char* container : {"mkv", "avi", "wmv", "asf", "mp4", "mov"}) {
    SCOPED_TRACE(container);
    const bool stored = container == std::string("mp4") || container == std::string("mov");
    const std::string out = dir / (std::string("out.") + container);
    const TRun r = Merge(Q(phone) + " " + Q(audio) + " -o " + Q(out) + " -y --copy -v");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(stored ? "picture: copied (nothing asks for new pixels or samples)"
                                : "picture: encoded (the container cannot store a display rotation)"),
              std::string::npos)
        << r.err;
    // As players show it: upright, turned by the stored rotation or in its pixels.
    const TCorner shown = RedCorner(out, true);
    EXPECT_EQ(shown.width, upright.width);
    EXPECT_EQ(shown.height, upright.height);
    EXPECT_EQ(shown.corner, upright.corner);
    if (!stored) {
      EXPECT_EQ(RedCorner(out, false).corner, upright.corner);  // no rotation left to apply
    }
    EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 0.4, 0.1);
  }
}

// The video's second sound and its subtitles come after Quorvane's tracks,
// copied, encoded or converted as the container takes them; AVI, ASF and
// WMV hold no subtitles.
TEST_F(MergeRealFilesTest, TheVideosOtherTracksAreKeptAfterOurs) {
  std::ofstream(dir / "words.srt") << "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n2\n00:00:01,000 --> 00:00:01,800\nWorld\n";
  // Picture, own sound (AAC), a commentary (Opus) and subtitles.
  const std::string video = Make("film.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=f=300:d=2 "
                                             "-f lavfi -i sine=f=500:d=2 -i " + Q(dir / "words.srt") +
                                             " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -c:a:0 aac -c:a:1 libopus -c:s srt");
  const std::string audio = Make("song.mp3", "-f lavfi -i sine=f=660:d=2 -c:a libmp3lame");
  const std::string commentary = PacketHash(video, "a:1");
  const struct {
    const char* out;
    const char* args;
    const char* commentaryCodec;  // the fourth stream's
    const char* subtitleCodec;    // the fifth's; "" for none
    const char* said;             // in the plan
  } cases[] = {
      {"out.mkv", "--copy", "opus", "subrip", "sound 0:2: copied (nothing asks for new pixels or samples); "
                                              "subtitles 0:3: copied (nothing asks for new pixels or samples)"},
      {"out.mp4", "--copy", "opus", "mov_text", "subtitles 0:3: encoded as mov_text (the container takes its subtitles "
                                                "in another text format)"},
      {"out.mov", "--copy", "aac", "mov_text", "sound 0:2: encoded (the container cannot hold its codec)"},
      {"out.avi", "--copy", "aac", "", "subtitles 0:3: none (the container cannot hold subtitles)"},
      {"out.mkv", "--quality 0", "aac", "subrip", "sound 0:2: encoded (the quality setting re-encodes)"},
      {"out.mp4", "--quality 2 --drop-own-sound", "aac", "mov_text", "own sound: none (dropped as chosen); sound 0:2"},
      {"out.wmv", "--quality 1", "aac", "", "subtitles 0:3: none (the container cannot hold subtitles)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + c.args);
    const std::string out = dir / c.out;
    const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(out) + " -y -v " + c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    const bool own = std::string(c.args).find("--drop-own-sound") == std::string::npos;
    const std::size_t subtitles = *c.subtitleCodec ? 1 : 0;
    const std::vector<std::string> streams = test::ProbeStreams(out);
    ASSERT_EQ(streams.size(), (own ? 4u : 3u) + subtitles);
    // After the picture and the audio file's sound (and the own sound): the commentary, then the subtitles.
    const std::string at = own ? "a:2" : "a:1";
    EXPECT_EQ(test::ProbeStream(out, at, "codec_name").at("codec_name"), c.commentaryCodec);
    EXPECT_EQ(PacketHash(out, at) == commentary, std::string(c.commentaryCodec) == "opus");
    EXPECT_NEAR(test::DecodedSeconds(out, at), 2.0, 0.1);
    // Only the audio file's track starts playing (AVI and WMV store no such flags).
    if (subtitles != 0) {
      EXPECT_EQ(test::AudioDefaults(out), own ? "100" : "10");
    }
    if (subtitles != 0) {
      EXPECT_EQ(test::ProbeStream(out, "s:0", "codec_name").at("codec_name"), c.subtitleCodec);
      const std::string text = test::Capture("ffmpeg -nostdin -v error -i " + Q(out) + " -map 0:s:0 -f srt -");
      EXPECT_NE(text.find("Hello"), std::string::npos) << text;
      EXPECT_NE(text.find("--> 00:00:01,8"), std::string::npos) << text;  // the second one ends where it did
    }
  }

  // Left out on request; and a batch keeps them for every pair.
  const TRun left = Merge(Q(video) + " " + Q(audio) + " -o " + Q(dir / "left.mkv") + " --copy --no-extra-tracks -v");
  ASSERT_EQ(left.exitCode, 0) << left.err;
  EXPECT_NE(left.err.find("sound 0:2: none (dropped as chosen); subtitles 0:3: none (dropped as chosen)"),
            std::string::npos) << left.err;
  EXPECT_EQ(test::ProbeStreams(dir / "left.mkv").size(), 3u);
  std::filesystem::copy_file(video, dir / "film2.mkv");
  const TRun batch = Merge(Q(video) + " " + Q(audio) + " " + Q(dir / "film2.mkv") + " " + Q(audio) +
                           " --jobs 2 --copy --container mp4 -o " + Q(dir / "batch"));
  ASSERT_EQ(batch.exitCode, 0) << batch.err;
  for (const char* name : {"batch/film+song.MP4", "batch/film2+song.MP4"}) {
    EXPECT_EQ(test::ProbeStreams(dir / name).size(), 5u) << name;
    EXPECT_EQ(test::ProbeStream(dir / name, "s:0", "codec_name").at("codec_name"), "mov_text") << name;
  }
}

// Root mean square of each channel of the first audio stream.
std::vector<double> ChannelLevels(const std::string& path, const std::string& stream, int channels) {
  const std::vector<float> s = test::AsSamples<float>(
      test::Capture("ffmpeg -nostdin -v error -i " + test::ShellQuote(path) + " -map 0:" + stream + " -f f32le -"));
  std::vector<double> sum(static_cast<std::size_t>(channels), 0.0);
  for (std::size_t i = 0; i < s.size(); ++i) sum[i % sum.size()] += static_cast<double>(s[i]) * s[i];
  for (double& v : sum) v = std::sqrt(v / static_cast<double>(std::max<std::size_t>(1, s.size() / sum.size())));
  return sum;
}

TEST_F(MergeRealFilesTest, EveryChannelLayoutMergesWithTheToneWhereItWas) {
  const std::string silent = Make("v.mp4", "-f lavfi -i testsrc2=s=64x48:r=25:d=1 -c:v mpeg4");
  const struct {
    const char* layout;
    int channels;
  } cases[] = {{"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"4.0", 4}, {"5.1", 6}, {"7.1", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // The tone on the first channel only (front left; front centre for mono).
    const std::string tone = "-af " + Q(std::string("pan=") + c.layout + "|c0=c0");
    const std::string video = Make(std::string("v_") + c.layout + ".mkv",
                                   "-i " + Q(silent) + " -f lavfi -i sine=f=440:d=1 -map 0 -map 1 -c:v copy -c:a pcm_s16le " + tone);
    const std::string audio = Make(std::string("a_") + c.layout + ".wav", "-f lavfi -i sine=f=660:d=1 " + tone);
    const std::string out = dir / (std::string("m_") + c.layout + ".mkv");
    const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The audio file's track keeps its layout (AAC takes them all); the
    // video's own sound goes to MP2, which takes at most two channels.
    const int second = std::min(c.channels, 2);
    EXPECT_EQ(test::ProbeStream(out, "a:0", "channels").at("channels"), std::to_string(c.channels));
    EXPECT_EQ(test::ProbeStream(out, "a:1", "channels").at("channels"), std::to_string(second));
    for (const auto& [stream, count] : {std::pair{std::string("a:0"), c.channels}, std::pair{std::string("a:1"), second}}) {
      const std::vector<double> levels = ChannelLevels(out, stream, count);
      ASSERT_EQ(levels.size(), static_cast<std::size_t>(count));
      EXPECT_GT(levels[0], 0.01) << stream;
      for (std::size_t ch = 1; ch < levels.size(); ++ch) EXPECT_LT(levels[ch], 0.1 * levels[0]) << stream << " channel " << ch;
    }
  }
}

// MPEG program streams (.mpg, .vob, .dat) announce their streams only once
// read: all of them must be mappable.
TEST_F(MergeRealFilesTest, MpegProgramStreamsMerge) {
  const std::string video = Make("dvd.mpg", "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -f lavfi -i sine=d=1 "
                                            "-c:v mpeg2video -flags +ilme+ildct -c:a mp2");
  const std::string audio = Make("a.mp3", "-f lavfi -i sine=f=660:d=1");
  for (const char* quality : {"--quality 0", "--copy"}) {
    SCOPED_TRACE(quality);
    const std::string out = dir / "out.mkv";
    const TRun r = Merge(Q(video) + " " + Q(audio) + " -y -o " + Q(out) + " " + quality);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ProbeStreams(out).size(), 3u);
    EXPECT_NEAR(test::DecodedSeconds(out, "v:0"), 1.0, 0.1);
  }
}

TEST_F(MergeRealFilesTest, TenBitAnd422PicturesBecomeEightBit420) {
  const std::string audio = Make("a.mp3", "-f lavfi -i sine=d=0.4");
  const struct {
    const char* source;  // pixel format of the source
    const char* container;
  } cases[] = {{"yuv420p10le", "mp4"}, {"yuv422p", "mov"}, {"yuv422p10le", "mkv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string video = Make(std::string(c.source) + ".mkv",
                                   std::string("-f lavfi -i testsrc2=s=64x48:d=0.4 -c:v libx264 -pix_fmt ") + c.source);
    ASSERT_EQ(test::ProbeStream(video, "v:0", "pix_fmt").at("pix_fmt"), c.source);
    const std::string out = dir / (std::string("out_") + c.source + "." + c.container);
    const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto v = test::ProbeStream(out, "v:0", "codec_name,profile,pix_fmt");
    EXPECT_EQ(v.at("codec_name"), "h264");
    EXPECT_EQ(v.at("pix_fmt"), "yuv420p");
    EXPECT_EQ(v.at("profile"), "High");
  }
}

TEST_F(MergeRealFilesTest, ProgressFollowsTheLongerInputAndEndsAt100) {
  const std::string longVideo = Make("long.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=30 -c:v mpeg4 -q:v 5");
  const std::string shortAudio = Make("short.mp3", "-f lavfi -i sine=d=2");
  const std::string shortVideo = Make("short.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -c:v mpeg4 -q:v 5");
  const std::string longAudio = Make("long.wav", "-f lavfi -i sine=d=120");
  const struct {
    std::string video, audio;
    double seconds;
  } cases[] = {{longVideo, shortAudio, 30}, {shortVideo, longAudio, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video + " + " + c.audio);
    const std::string out = dir / "out.mkv";
    const TRun r = Merge(Q(c.video) + " " + Q(c.audio) + " -o " + Q(out) + " -y");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<int> percents;
    const std::regex line(R"(frame=\d+ size=\d+kB +(\d+)% left=\d+s)");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
      percents.push_back(std::stoi((*it)[1]));
    ASSERT_FALSE(percents.empty()) << r.err;
    for (std::size_t i = 0; i < percents.size(); ++i) {
      EXPECT_GE(percents[i], 0);
      EXPECT_LE(percents[i], 100);
      if (i > 0) {
        EXPECT_GE(percents[i], percents[i - 1]) << r.err;
      }
    }
    EXPECT_EQ(percents.back(), 100) << r.err;
    EXPECT_NEAR(std::max(test::DecodedSeconds(out, "v:0"), test::DecodedSeconds(out, "a:0")), c.seconds, 0.5);
  }
}

}  // namespace
}  // namespace qv
