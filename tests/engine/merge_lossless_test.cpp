// quorvane merge --copy and the merge choices: copied streams are the
// inputs' packets unchanged, a stream the container cannot hold is encoded
// alone, rotations are stored for display, and the delay and length choices
// put the sound and the end where they promise. Checked with the ffmpeg and
// ffprobe programs as black boxes.
#include <cmath>
#include <filesystem>
#include <fstream>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::TRun;

class MergeLosslessTest : public test::TMergeProcessTest {
 protected:
  // The md5 of every packet of one stream, as the ffmpeg program copies them.
  static std::string PacketHash(const std::string& path, const std::string& stream) {
    return test::Capture("ffmpeg -nostdin -v error -i " + Q(path) + " -map 0:" + stream +
                         " -c copy -f streamhash -hash md5 - | cut -d, -f3");
  }
  // The md5 of the decoded pictures.
  static std::string PictureHash(const std::string& path) {
    return test::Capture("ffmpeg -nostdin -v error -i " + Q(path) + " -map 0:v -f md5 -");
  }
  static double Seconds(const std::string& path, const std::string& entry) {
    return std::atof(test::Capture("ffprobe -v error -show_entries " + entry + " -of csv=p=0 " + Q(path)).c_str());
  }
};

TEST_F(MergeLosslessTest, CopiedStreamsKeepTheirPacketsInEveryContainer) {
  const std::string video = Make("clip.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=d=2 "
                                             "-c:v libx264 -g 25 -c:a aac -b:a 64k");
  const std::string audio = Make("song.mp3", "-f lavfi -i sine=f=660:d=2 -c:a libmp3lame -b:a 64k");
  const std::string picture = PacketHash(video, "v:0"), sound = PacketHash(audio, "a:0"), own = PacketHash(video, "a:0");
  ASSERT_FALSE(picture.empty());
  for (const char* container : {"asf", "mp4", "avi", "wmv", "mov", "mkv"}) {
    SCOPED_TRACE(container);
    const std::string out = dir / (std::string("out.") + container);
    const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(out) + " --copy -v");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("picture: copied"), std::string::npos) << r.err;
    // AVI takes H.264 with start codes instead of lengths: the same pictures, rewritten packets.
    if (container == std::string("avi"))
      EXPECT_EQ(PictureHash(out), PictureHash(video));
    else
      EXPECT_EQ(PacketHash(out, "v:0"), picture);
    EXPECT_EQ(PacketHash(out, "a:0"), sound);
    EXPECT_EQ(PacketHash(out, "a:1"), own);
    EXPECT_EQ(test::AudioDefaults(out).size(), 2u);
    EXPECT_NEAR(Seconds(out, "format=duration"), 2.0, 0.15);  // MP3 frames run a little past 2 s
  }
}

TEST_F(MergeLosslessTest, WhatTheContainerCannotHoldOrASettingChangesIsEncodedAlone) {
  // VP8 does not go into MP4, nor Opus into AVI.
  const std::string vp8 = Make("clip.webm", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=d=1 "
                                            "-c:v libvpx -deadline realtime -c:a libopus");
  const std::string audio = Make("song.mp3", "-f lavfi -i sine=f=660:d=1 -c:a libmp3lame");
  const struct {
    const char* out;
    const char* args;
    const char* picture;  // the output's video codec
    bool pictureCopied, soundCopied;
    const char* said;  // in the verbose log
  } cases[] = {
      {"out.mp4", "--copy", "h264", false, true, "picture: encoded (the container cannot hold its codec)"},
      {"out.avi", "--copy", "vp8", true, true, "own sound: encoded (the container cannot hold its codec)"},
      {"out.mkv", "--copy --volume 1", "vp8", true, false, "audio file: encoded (a volume change needs new samples)"},
      {"out.mkv", "--copy --logo 1", "h264", false, true, "picture: encoded (a logo needs new pixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = dir / c.out;
    const TRun r = Merge(Q(vp8) + " " + Q(audio) + " -y -v -o " + Q(out) + " " + c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(test::ProbeStream(out, "v:0", "codec_name").at("codec_name"), c.picture);
    EXPECT_EQ(PacketHash(out, "v:0") == PacketHash(vp8, "v:0"), c.pictureCopied);
    EXPECT_EQ(PacketHash(out, "a:0") == PacketHash(audio, "a:0"), c.soundCopied);
  }
}

// Where the libraries' muxers refuse a copy that their codec query accepts
// (FLAC and Opus in MOV, FLAC in MP4 without the experimental flag, H.264
// without start codes in AVI), the plan knows it: the stream is written as
// the muxer needs or encoded, and -v and --dry-run say which.
TEST_F(MergeLosslessTest, WhatAMuxerRefusesAsAPlainCopyIsWrittenAsItNeedsOrEncoded) {
  const std::string mp4 = Make("clip.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v libx264 -bf 2");
  const std::string mkv = Make("clip.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v libx264 -bf 2");
  const std::string flac = Make("song.flac", "-f lavfi -i sine=f=660:d=1 -c:a flac");
  const std::string opus = Make("song.opus", "-f lavfi -i sine=f=660:d=1 -c:a libopus");
  const std::string mp3 = Make("song.mp3", "-f lavfi -i sine=f=660:d=1 -c:a libmp3lame");
  const struct {
    const std::string *video, *audio;
    const char* out;
    const char* sound;  // the output's first audio codec
    bool soundCopied;
    const char* said;  // in the plan
  } cases[] = {
      {&mp4, &flac, "out.mp4", "flac", true,
       "audio file: copied (written with the muxer's experimental flag, which it needs for this codec)"},
      {&mp4, &flac, "out.mov", "aac", false, "audio file: encoded (the container cannot hold its codec)"},
      {&mp4, &flac, "out.mkv", "flac", true, "audio file: copied (nothing asks"},
      {&mp4, &opus, "out.mov", "aac", false, "audio file: encoded (the container cannot hold its codec)"},
      {&mp4, &opus, "out.mp4", "opus", true, "audio file: copied (nothing asks"},
      {&mkv, &mp3, "out.avi", "mp3", true, "picture: copied (nothing asks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.video + " " + *c.audio + " -> " + c.out);
    const std::string out = dir / c.out;
    const std::string args = Q(*c.video) + " " + Q(*c.audio) + " -o " + Q(out) + " -y --copy";
    const TRun dry = Merge(args + " --dry-run");
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find(c.said), std::string::npos) << dry.out;
    const TRun r = Merge(args + " -v");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(test::ProbeStream(out, "a:0", "codec_name").at("codec_name"), c.sound);
    EXPECT_EQ(PacketHash(out, "a:0") == PacketHash(*c.audio, "a:0"), c.soundCopied);
    EXPECT_NEAR(test::DecodedSeconds(out, "a:0"), 1.0, 0.1);
    // The picture copied and every frame readable, as in the source.
    EXPECT_EQ(test::StreamFrames(out).at(0).size(), test::StreamFrames(*c.video).at(0).size());
    EXPECT_EQ(PictureHash(out), PictureHash(*c.video));
  }
}

TEST_F(MergeLosslessTest, ATurnIsStoredAsDisplayRotationWithThePacketsUnchanged) {
  // Blue with a red top left corner.
  const std::string video = Make("clip.mp4", "-f lavfi -i color=c=blue:s=160x120:r=25:d=1,drawbox=w=40:h=30:color=red:t=fill "
                                             "-f lavfi -i sine=d=1 -c:v libx264 -c:a aac");
  const std::string audio = Make("song.mp3", "-f lavfi -i sine=f=660:d=1 -c:a libmp3lame");
  for (const char* container : {"mp4", "mov"}) {
    for (int rotate : {1, 2}) {
      SCOPED_TRACE(std::string(container) + " --rotate " + std::to_string(rotate));
      const std::string out = dir / (std::string("out.") + container);
      const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(out) + " -y --copy --rotate " + std::to_string(rotate));
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(PacketHash(out, "v:0"), PacketHash(video, "v:0"));
      // As players show it: turned a quarter, the red corner top right
      // after a clockwise turn, bottom left after a counter-clockwise one.
      const std::string shown = test::Capture("ffmpeg -nostdin -v error -i " + Q(out) +
                                              " -frames:v 1 -c:v ppm -f image2pipe -");
      ASSERT_TRUE(shown.starts_with("P6\n120 160\n255\n")) << shown.substr(0, 12);
      const std::string rgb = shown.substr(15);
      auto red = [&](int x, int y) { return static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * 120 + x) * 3]) > 160; };
      EXPECT_EQ(red(115, 4), rotate == 1);
      EXPECT_EQ(red(4, 155), rotate == 2);
      const std::string info = test::Capture(std::string(QV_QUORVANE_PATH) + " probe " + Q(out));
      EXPECT_NE(info.find(std::string("Rotation: ") + (rotate == 1 ? "90" : "270")), std::string::npos) << info;
    }
  }
}

// The position of the loudest sample of the first audio track, in seconds on
// the output's time line.
double ClickAt(const std::string& path) {
  const std::vector<float> s = test::AsSamples<float>(test::Capture(
      "ffmpeg -nostdin -v error -i " + test::ShellQuote(path) + " -map 0:a:0 -ac 1 -ar 48000 -f f32le -"));
  std::size_t at = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > std::fabs(s[at])) at = i;
  const double start = std::atof(test::Capture("ffprobe -v error -select_streams a:0 -show_entries stream=start_time "
                                               "-of csv=p=0 " + test::ShellQuote(path)).c_str());
  return start + static_cast<double>(at) / 48000.0;
}

TEST_F(MergeLosslessTest, TheDelayMovesTheSoundBothWays) {
  const std::string video = Make("clip.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=3 -c:v libx264");
  // Silence with one click at 1 s.
  const std::string audio = Make("click.wav", "-f lavfi -i \"aevalsrc='if(between(t,1,1.002),0.9,0)':s=48000:d=2\"");
  ASSERT_NEAR(ClickAt(audio), 1.0, 0.005);
  for (const char* quality : {"--copy", "--quality 0"}) {
    for (int delay : {400, -300}) {
      SCOPED_TRACE(std::string(quality) + " --delay " + std::to_string(delay));
      const std::string out = dir / "out.mp4";
      const TRun r = Merge(Q(video) + " " + Q(audio) + " -o " + Q(out) + " -y --container mov " + quality +
                           " --delay " + std::to_string(delay));
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NEAR(ClickAt(dir / "out.MOV"), 1.0 + delay / 1000.0, 0.03);
    }
  }
}

TEST_F(MergeLosslessTest, TheLengthEndsWhereItPromises) {
  const std::string video = Make("clip.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=3 -c:v libx264");
  const std::string shortSound = Make("short.wav", "-f lavfi -i sine=d=1");
  const std::string longSound = Make("long.wav", "-f lavfi -i sine=d=5");
  const struct {
    const char* length;
    const std::string* audio;
    double seconds;      // the output's length
    double soundSeconds;  // the audio file's track
  } cases[] = {
      {"longer", &shortSound, 3, 1}, {"longer", &longSound, 5, 5}, {"video", &shortSound, 3, 1},
      {"video", &longSound, 3, 3},   {"loop", &shortSound, 3, 3},  {"loop", &longSound, 3, 3},
  };
  for (const char* quality : {"--copy", "--quality 0"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(quality) + " --length " + c.length + " " + *c.audio);
      const std::string out = dir / "out.mkv";
      const TRun r = Merge(Q(video) + " " + Q(*c.audio) + " -o " + Q(out) + " -y " + quality + " --length " + c.length);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NEAR(Seconds(out, "format=duration"), c.seconds, 0.05);
      EXPECT_NEAR(test::DecodedSeconds(out, "a:0"), c.soundSeconds, 0.05);
    }
  }
}

// Several pairs, from the command line and a list, two at a time: a broken
// pair is named and the others are merged.
TEST_F(MergeLosslessTest, ABatchGoesOnPastAFailedPair) {
  const std::string video = Make("clip.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=d=1 "
                                             "-c:v libx264 -c:a aac");
  const std::string audio = Make("song.mp3", "-f lavfi -i sine=f=660:d=1 -c:a libmp3lame");
  const std::string broken = dir / "broken.mp4";
  std::ofstream(broken) << "not a video";
  std::filesystem::copy_file(video, dir / "other.mp4");
  std::ofstream(dir / "list.txt") << "# the rest\n" << broken << "\t" << audio << "\n" << dir / "other.mp4" << "\t" << audio << "\n";
  const TRun r = Merge(Q(video) + " " + Q(audio) + " --list " + Q(dir / "list.txt") + " --jobs 2 --copy -o " + Q(dir / "out"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, dir / "out/clip+song.MP4" + "\n" + dir / "out/other+song.MP4" + "\n");
  EXPECT_NE(r.err.find("quorvane merge: [2/3] " + broken + " + " + audio + ": Video file open error: " + broken), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("quorvane merge: 1 of 3 pairs could not be merged"), std::string::npos) << r.err;
  for (const char* name : {"out/clip+song.MP4", "out/other+song.MP4"}) {
    EXPECT_EQ(test::ProbeStreams(dir / name).size(), 3u) << name;
    EXPECT_EQ(PacketHash(dir / name, "v:0"), PacketHash(video, "v:0")) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out/broken+song.MP4"));
}

}  // namespace
}  // namespace qv
