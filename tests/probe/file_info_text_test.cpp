// The file information text, compared line by line.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <optional>

#include "ProbeTestSupport.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"

namespace qv {
namespace {

using test::Lines;
using test::MediaFile;

// Each test of the fixture first loads the system libraries and fails at once if that is not
// possible, since every decoder call below goes through them.
class FileInfoTextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadSystemLibraries()); }
  // Loads the file, with the optional format name passed on unchanged, and returns the text split
  // into lines. EXPECT is used rather than ASSERT because gtest allows ASSERT only in functions
  // returning void, so a failed load is reported and the caller's own comparisons still run.
  std::vector<std::string> TextOf(const std::string& file, const std::string& format = "") {
    EXPECT_TRUE(decoder.LoadFile(file, format)) << decoder.LastErrMsg();
    const std::string text = decoder.FileInfoText();
    // The length test comes first: for a text shorter than two characters, size() - 2 would wrap
    // around and substr would throw.
    EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
    return Lines(text);
  }
  // One decoder per test; TextOf reloads it on each call, so one test can read several files in
  // turn.
  TCustomDecoder decoder;
};

// Keys are padded to 16 columns: "encoder" has 7 letters plus 9 blanks, and "DESCRIPTION" has 11
// plus 5. Stream metadata is indented two more blanks. The description must be exactly 255 'x'
// characters.
TEST_F(FileInfoTextTest, MetadataIsCutAndFlattened) {
  const std::string file = MediaFile("tags.mkv");
  const std::vector<std::string> expected = {
      "File Name: " + file,
      "Format Name: matroska,webm",
      "Format Long Name: Matroska / WebM",
      "File Size: 3.96 KB",
      "Metadata:",
      "  encoder         : Lavf",
      "  COMMENT         : one two three",
      "  DESCRIPTION     : " + std::string(255, 'x'),
      "Duration: 00:00:00.200, start: 0.000000, bitrate: 162 kb/s",
      "  Stream #0, 1/1000: Audio: pcm_s16le, 8000 Hz, 1 channels, s16, 128 kb/s, start: 0.000000",
      "  Metadata:",
      "    ENCODER         : Lavc pcm_s16le",
      "    DURATION        : 00:00:00.200000000",
  };
  // The whole text is compared, so each line and its order count.
  EXPECT_EQ(TextOf(file), expected);
}

TEST_F(FileInfoTextTest, LanguageOnlyStreamsShowNoMetadataAndAudioHasNoRates) {
  const std::vector<std::string> lines = TextOf(MediaFile("aav.ts"));
  // Only the last three lines are checked, one for each stream of this file.
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail[0],
            "  Stream #0[0x100](fre), 1/90000: Audio: mp2 ([3][0][0][0] / 0x0003), 44100 Hz, mono, fltp, 384 kb/s, "
            "start: 1.400000, duration: 00:00:02.011");
  // Only the first 33 characters, up to "Vide", are fixed; the rate items are then searched for
  // anywhere in the line.
  EXPECT_EQ(tail[1].substr(0, 33), "  Stream #1[0x101], 1/90000: Vide");
  EXPECT_NE(tail[1].find(", 25 tbr, 90k tbn, start: 1.410911, duration: 00:00:01.000"), std::string::npos) << tail[1];
  EXPECT_EQ(tail[2].substr(0, 26), "  Stream #2[0x102], 1/9000");
}

TEST_F(FileInfoTextTest, RateItems) {
  struct Case {
    const char* File;
    const char* Rates;
  };
  const Case cases[] = {
      {"ntsc.mp4", ", 29.97 fps, 29.97 tbr, 30k tbn (default), start: 0.000000, duration: 00:00:01.001"},
      {"video_audio.mp4", ", 25 fps, 25 tbr, 12800 tbn (default), start: 0.000000, duration: 00:00:02.000"},
      {"programs.ts", ", 25 fps, 25 tbr, 90k tbn, start: 1.440000, duration: 00:00:02.000"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = TextOf(MediaFile(c.File));
    const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(": Video: ") != std::string::npos; });
    ASSERT_NE(it, lines.end()) << c.File;
    const std::string rates = c.Rates;
    // std::min keeps the position at zero when the line is shorter than the expected tail. Without
    // it, size() - rates.size() would wrap around and substr would throw instead of reporting the
    // mismatch.
    EXPECT_EQ(it->substr(it->size() - std::min(it->size(), rates.size())), rates) << *it;
  }
}

TEST_F(FileInfoTextTest, ChaptersAndProgramsInOrder) {
  std::vector<std::string> lines = TextOf(MediaFile("chapters_attachment.mkv"));
  const std::vector<std::string> chapters = {"Chapter #0: start 0.000000, end 1.000000", "  Metadata:",
                                             "    title           : One", "Chapter #1: start 1.000000, end 2.000000",
                                             "  Metadata:", "    title           : Two"};
  const auto at = std::find(lines.begin(), lines.end(), chapters[0]);
  ASSERT_NE(at, lines.end());
  // The six chapter lines must follow one another, and at[-1] requires the first of them to come
  // right after the Duration line.
  EXPECT_EQ(std::vector<std::string>(at, at + 6), chapters);
  EXPECT_EQ(at[-1], "Duration: 00:00:02.021, start: 0.000000, bitrate: 1038 kb/s");

  lines = TextOf(MediaFile("programs.ts"));
  std::vector<std::string> heads;
  for (const std::string& l : lines)
    if (l.rfind("Program", 0) == 0 || l.rfind("  Stream", 0) == 0 || l == "No Program") heads.push_back(l.substr(0, 12));
  EXPECT_EQ(heads, (std::vector<std::string>{"Program 1 ", "  Stream #0[", "  Stream #1[", "Program 2 ", "  Stream #2["}));
}

// A context opened here, altered, and handed to the component.
class OutsideContextTest : public FileInfoTextTest {
 protected:
  void Open(const std::string& file) {
    ASSERT_EQ(av::avformat_open_input(&ctx, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(av::avformat_find_stream_info(ctx, nullptr), 0);
  }
  // The decoder is closed first, while the context it was handed is still alive.
  void TearDown() override {
    decoder.CloseFile();
    av::avformat_close_input(&ctx);
  }
  AVFormatContext* ctx = nullptr;
};

// Program 7 named "demo" holds only stream 1. The expected order is the program line, its name
// tag, stream 1, then "No Program" and stream 0. Cutting at 14 keeps "Program 7 demo" whole.
TEST_F(OutsideContextTest, StreamsOutsideTheProgramsFollowNoProgram) {
  Open(MediaFile("video_audio.mp4"));
  AVProgram* p = av::av_new_program(ctx, 7);
  ASSERT_NE(p, nullptr);
  av::av_dict_set(&p->metadata, "name", "demo", 0);
  av::av_program_add_stream_index(ctx, 7, 1);
  decoder.SetFileHandle(ctx);
  std::vector<std::string> heads;
  for (const std::string& l : Lines(decoder.FileInfoText()))
    if (l.rfind("Program", 0) == 0 || l.rfind("  Stream", 0) == 0 || l == "No Program" || l.rfind("    name", 0) == 0)
      heads.push_back(l.substr(0, 14));
  EXPECT_EQ(heads, (std::vector<std::string>{"Program 7 demo", "    name      ", "  Stream #1[0x", "No Program",
                                             "  Stream #0[0x"}));
}

TEST_F(OutsideContextTest, DurationStartAndBitRateTexts) {
  Open(MediaFile("audio.mp3"));
  decoder.SetFileHandle(ctx);
  // The context is changed after it was handed over and the new values appear in the text, so
  // FileInfoText reads the context at each call. 3725500000 µs = 3725.5 s = 1 h 2 min 5.5 s,
  // giving "01:02:05.500". The -500000 start is expected as "0.500000".
  ctx->duration = 3725500000;
  ctx->start_time = -500000;
  std::vector<std::string> lines = Lines(decoder.FileInfoText());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Duration: 01:02:05.500, start: 0.500000, bitrate: 64 kb/s"),
            lines.end());
  ctx->duration = AV_NOPTS_VALUE;
  ctx->start_time = AV_NOPTS_VALUE;
  ctx->bit_rate = 0;
  // With the duration and start unknown and a zero bit rate, the start item is dropped and the
  // other two items read "N/A".
  lines = Lines(decoder.FileInfoText());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Duration: N/A, bitrate: N/A"), lines.end());
}

TEST_F(FileInfoTextTest, SizeTextUsesBinaryMultiples) {
  const std::string dir = test::ScratchDir("size_text");
  const std::pair<std::size_t, const char*> cases[] = {
      {1000, "1000 Byte"}, {1024, "1024 Byte"}, {1025, "1.00 KB"}, {1048576, "1024.00 KB"}, {1048578, "1.00 MB"}};
  for (const auto& [size, text] : cases) {
    const std::string file = dir + "/" + std::to_string(size) + ".raw";
    test::WriteFile(file, std::string(size, '\0'));
    const std::vector<std::string> lines = TextOf(file, "s16le");
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[3], std::string("File Size: ") + text);
  }
}

TEST_F(FileInfoTextTest, FractionsUseTheUsersDecimalSeparator) {
  const test::TDecimalComma comma;
  ASSERT_TRUE(comma.Made()) << comma.Why();

  // Fractions take the comma; the clock and seconds texts are whole numbers
  // joined by a point and keep it.
  std::vector<std::string> lines = TextOf(MediaFile("chapters_attachment.mkv"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Chapter #1: start 1,000000, end 2,000000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Duration: 00:00:02.021, start: 0.000000, bitrate: 1038 kb/s"),
            lines.end());
  lines = TextOf(MediaFile("ntsc.mp4"));
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(0, 11), "File Size: ");
  // The size fraction must use the comma and contain no point at all.
  EXPECT_EQ(lines[3].find('.'), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(','), std::string::npos) << lines[3];
  const auto video =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(": Video: ") != std::string::npos; });
  ASSERT_NE(video, lines.end());
  // fps and tbr take the comma, while the start seconds and the duration clock keep their points.
  const std::string rates = ", 29,97 fps, 29,97 tbr, 30k tbn (default), start: 0.000000, duration: 00:00:01.001";
  EXPECT_EQ(video->substr(video->size() - std::min(video->size(), rates.size())), rates) << *video;
}

}  // namespace
}  // namespace qv
