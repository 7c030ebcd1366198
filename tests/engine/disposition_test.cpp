// -disposition: how a value edits the flags copied from the source stream,
// and a real merge in which only the chosen audio track stays default.
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using test::MediaFile;

struct TParseCase {
  const char* value;
  int copied;    // the source stream's flags
  int expected;  // after the value is applied
  const char* error = "";
};

TEST(Disposition, ValueEditsTheCopiedFlags) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  constexpr int kDefault = AV_DISPOSITION_DEFAULT, kForced = AV_DISPOSITION_FORCED, kDub = AV_DISPOSITION_DUB;
  const TParseCase cases[] = {
      // A bare list replaces the copied flags.
      {"default", kForced | kDub, kDefault},
      {"default+forced", kDub, kDefault | kForced},
      {"hearing_impaired", 0, AV_DISPOSITION_HEARING_IMPAIRED},
      {"attached_pic", 0, AV_DISPOSITION_ATTACHED_PIC},
      {"visual_impaired+clean_effects", 0, AV_DISPOSITION_VISUAL_IMPAIRED | AV_DISPOSITION_CLEAN_EFFECTS},
      {"captions+descriptions+dependent+metadata", 0,
       AV_DISPOSITION_CAPTIONS | AV_DISPOSITION_DESCRIPTIONS | AV_DISPOSITION_DEPENDENT | AV_DISPOSITION_METADATA},
      {"original+comment+lyrics+karaoke", 0,
       AV_DISPOSITION_ORIGINAL | AV_DISPOSITION_COMMENT | AV_DISPOSITION_LYRICS | AV_DISPOSITION_KARAOKE},
      {"dub-dub", kDefault, 0},
      // A leading sign edits them.
      {"+default-forced", kForced | kDub, kDefault | kDub},
      {"-default", kDefault | kDub, kDub},
      {"+forced-forced", kDefault | kForced, kDefault},
      {"-forced+forced", kDefault, kDefault | kForced},
      {"0", kDefault | kForced, 0},
      // Failures name the culprit.
      {"nosuch", 0, 0, "Unknown disposition \"nosuch\""},
      {"default+Forced", 0, 0, "Unknown disposition \"Forced\""},
      {"", 0, 0, "Invalid disposition \"\""},
      {"default+", 0, 0, "Invalid disposition \"default+\""},
      {"+-default", 0, 0, "Invalid disposition \"+-default\""},
  };
  for (const TParseCase& c : cases) {
    SCOPED_TRACE(c.value);
    test::TTestEngine e;
    int got = -1;
    EXPECT_EQ(test::ThrownText([&] { got = e.ParseDisposition(c.value).Apply(c.copied); }), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(got, c.expected);
    }
  }
}

class DispositionJob : public test::EngineTest {};

// The video file's sound is flagged default in its file; so is the audio
// file's track once -disposition says so, and only that one.
TEST_F(DispositionJob, OnlyTheChosenAudioTrackStaysDefault) {
  struct TJob {
    const char* options;
    const char* out;
    const char* defaults;  // per output audio stream
  };
  const char* const kMap = "-map 0:0 -map 1:0 -map 0:1 ";
  const TJob jobs[] = {
      // Without the option the copy leaves the old sound default.
      {"-c copy", "plain.mkv", "01"},
      {"-c copy -disposition:a:0 default -disposition:a:1 0", "copy.mkv", "10"},
      {"-c:v copy -c:a aac -c:a:1 mp2 -disposition:a:0 default -disposition:a:1 0", "encoded.mp4", "10"},
      // The last matching entry wins.
      {"-c copy -disposition:a 0 -disposition:a:0 default", "last.mkv", "10"},
  };
  ASSERT_EQ(test::AudioDefaults(MediaFile("video_audio.mp4")), "1");
  for (const TJob& j : jobs) {
    SCOPED_TRACE(j.options);
    test::TTempDir dir;
    const std::string out = dir / j.out;
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}},
                             kMap + std::string(j.options), out),
              "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished()) << e.FatalMessage();
    EXPECT_EQ(test::AudioDefaults(out), j.defaults);
  }
}

}  // namespace
}  // namespace qv
