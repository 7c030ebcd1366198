// quorvane probe as a process.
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
  ASSERT_FALSE(r.Out.empty());
  EXPECT_EQ(r.Out.front(), '[');
  EXPECT_EQ(r.Out.substr(r.Out.size() - 2), "]\n");
  for (const char* part :
       {"\"format_name\": \"mov,mp4,m4a,3gp,3g2,mj2\"", "\"duration_us\": 2000000", "\"first_video_stream\": 0",
        "\"first_audio_stream\": 1", "{\"index\": 0, \"type\": \"video\", \"codec\": \"mpeg4(MPEG-4 part 2)\"",
        "\"width\": 320, \"height\": 240, \"pix_fmt\": \"yuv420p\", \"avg_frame_rate\": \"25/1\"",
        "\"sample_rate\": 48000, \"channels\": 2, \"sample_fmt\": \"fltp\"", "\"handler_name\": \"SoundHandler\""})
    EXPECT_NE(r.Out.find(part), std::string::npos) << part;
  EXPECT_NE(r.Out.find("{\"file\": \"" + missing + "\", \"error\": \"" + missing + ": No such file or directory\"}"),
            std::string::npos);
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
