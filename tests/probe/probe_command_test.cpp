// quorvane probe as a process.
#include <nlohmann/json.hpp>

#include "ProbeTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class ProbeCommandTest : public ::testing::Test {
 protected:
  test::ProcessResult Run(const std::string& args) {
    // Libraries that the media libraries pull in allocate when loaded and are
    // unmapped at exit, before the leak checker runs; the component's own leaks
    // are checked in process by the other tests.
    return test::RunProcess("ASAN_OPTIONS=detect_leaks=0 " + std::string(QV_QUORVANE_PATH) + " " + args, scratch);
  }
  std::string scratch = test::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ProbeCommandTest, PrintsTheFileInformationText) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  std::string expected;
  {
    TCustomDecoder decoder;
    ASSERT_TRUE(decoder.LoadFile(MediaFile("video_audio.mp4")));
    expected = decoder.FileInfoText();
  }
  const test::ProcessResult r = Run("probe " + Quote(MediaFile("video_audio.mp4")));
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out.find('\r'), std::string::npos);
  EXPECT_EQ(test::Lines(r.Out), test::Lines(expected));
  EXPECT_EQ(test::Lines(r.Out)[1], "Format Name: mov,mp4,m4a,3gp,3g2,mj2");
}

TEST_F(ProbeCommandTest, MissingFileFailsWithTheComponentMessage) {
  const std::string missing = scratch + "/missing.mp4";
  const test::ProcessResult r = Run("probe " + Quote(missing) + " " + Quote(MediaFile("audio.mp3")));
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "quorvane probe: " + missing + ": No such file or directory\n");
  EXPECT_EQ(test::Lines(r.Out)[0], "File Name: " + MediaFile("audio.mp3"));  // the other file is still shown
}

TEST_F(ProbeCommandTest, JsonCarriesTheSameFacts) {
  const std::string missing = scratch + "/missing.mp4";
  const test::ProcessResult r = Run("probe --json " + Quote(MediaFile("video_audio.mp4")) + " " + Quote(missing));
  EXPECT_EQ(r.ExitCode, 1);
  // One file a line, in an array.
  const std::vector<std::string> lines = test::Lines(r.Out);
  ASSERT_EQ(lines.size(), 2u) << r.Out;
  EXPECT_TRUE(lines[0].starts_with("[{\"file\":")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(" {\"file\":")) << lines[1];
  const nlohmann::json files = nlohmann::json::parse(r.Out);
  ASSERT_EQ(files.size(), 2u);
  const nlohmann::json& f = files[0];
  EXPECT_EQ(f["file"], MediaFile("video_audio.mp4"));
  EXPECT_EQ(f["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(f["duration_us"], 2000000);
  EXPECT_EQ(f["start_time_us"], 0);
  EXPECT_EQ(f["first_video_stream"], 0);
  EXPECT_EQ(f["first_audio_stream"], 1);
  EXPECT_EQ(f["first_subtitle_stream"], -1);
  EXPECT_TRUE(f["chapters"].is_array() && f["chapters"].empty());
  EXPECT_TRUE(f["programs"].is_array());
  ASSERT_EQ(f["streams"].size(), 2u);
  const nlohmann::json& v = f["streams"][0];
  EXPECT_EQ(v["index"], 0);
  EXPECT_EQ(v["type"], "video");
  EXPECT_EQ(v["codec"], "mpeg4(MPEG-4 part 2)");
  EXPECT_EQ(v["time_base"], "1/12800");
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 240);
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["avg_frame_rate"], "25/1");
  EXPECT_EQ(v["rotation"], 0);
  const nlohmann::json& a = f["streams"][1];
  EXPECT_EQ(a["type"], "audio");
  EXPECT_EQ(a["sample_rate"], 48000);
  EXPECT_EQ(a["channels"], 2);
  EXPECT_EQ(a["sample_fmt"], "fltp");
  EXPECT_EQ(a["tags"]["handler_name"], "SoundHandler");
  EXPECT_EQ(files[1], (nlohmann::json{{"file", missing}, {"error", missing + ": No such file or directory"}}));
}

TEST_F(ProbeCommandTest, JsonStaysValidWhateverTheTagsAndNameHold) {
  QV_SKIP_ON_WINDOWS(test::kNonUtf8Arguments);
  // Tags written from raw bytes: Latin-1 and stray bytes that are no UTF-8,
  // quotes, a backslash, a tab and a control character, and Chinese text.
  const std::string file = scratch + "/标签 \"q\".mka";
  const std::string made = "ffmpeg -nostdin -v error -f lavfi -i sine=duration=0.2 "
                           "-metadata \"title=$(printf 'caf\\351 \\377 \"q\" \\\\ \\t\\001 视频')\" "
                           "-metadata:s:a:0 \"COMMENT=$(printf 'x\\300y')\" " + Quote(file);
  ASSERT_EQ(std::system(made.c_str()), 0) << made;
  const test::ProcessResult r = Run("probe --json " + Quote(file));
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  nlohmann::json files;
  ASSERT_NO_THROW(files = nlohmann::json::parse(r.Out)) << r.Out;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["file"], file);
  // Each byte that is not UTF-8 becomes U+FFFD; everything else is kept.
  EXPECT_EQ(files[0]["tags"]["title"], "caf\uFFFD \uFFFD \"q\" \\ \t\x01 视频");
  EXPECT_EQ(files[0]["streams"][0]["tags"]["COMMENT"], "x\uFFFDy");
  EXPECT_EQ(r.Out.find('\t'), std::string::npos);  // control characters are escaped
}

TEST_F(ProbeCommandTest, UsageErrors) {
  const std::pair<const char*, int> cases[] = {{"", 2}, {"probe", 2}, {"probe --bogus x", 2}, {"nosuch", 2}, {"--help", 0}};
  for (const auto& [args, code] : cases) {
    const test::ProcessResult r = Run(args);
    EXPECT_EQ(r.ExitCode, code) << args;
    EXPECT_NE((code ? r.Err : r.Out).find("usage: quorvane"), std::string::npos) << args;
  }
}

}  // namespace
}  // namespace qv
