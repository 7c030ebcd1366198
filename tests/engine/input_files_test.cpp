// Opening inputs on real media: stream registration, start offsets, forced
// decoders, option checks, failures with their texts, attachment dumps and
// the read interrupt hook.
#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"

namespace qv {
namespace {

using test::EngineTest;
using test::MediaFile;
using test::TTestEngine;

class InputFiles : public EngineTest {};

TEST_F(InputFiles, StreamsAreRegisteredAndOnlyTheDurationCarriesOver) {
  TTestEngine e;
  int firedWithStreams = -1;
  e.SetOnBeforeFindStreamInfo([&](TCustomFFmpeg&, AVFormatContext* ic) { firedWithStreams = static_cast<int>(ic->nb_streams); });
  e.ParseOptions("-t 30 -itsoffset 2 -vn -itsscale:a 2 -tag:v XVID");
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("video_audio.mp4")), 0) << e.LastErrMsg();
  EXPECT_EQ(firedWithStreams, 2);

  const TInputFile& f = e.InFiles()[0];
  EXPECT_EQ(f.nb_streams, 2);
  EXPECT_EQ(f.ist_index, 0);
  EXPECT_EQ(f.ts_offset, 2000000);
  ASSERT_EQ(e.InStreams().size(), 2u);
  const TInputStream& v = e.InStreams()[0];
  const TInputStream& a = e.InStreams()[1];
  EXPECT_EQ(v.discard, 1);
  EXPECT_EQ(std::string(v.avdec->name), "mpeg4");
  EXPECT_EQ(std::string(a.avdec->name), "aac");
  EXPECT_EQ(v.dec_ctx->codec_id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(v.dec_ctx->width, 320);
  EXPECT_EQ(a.dec_ctx->sample_rate, 48000);
  EXPECT_EQ(v.st->discard, AVDISCARD_ALL);  // -vn on an input
  EXPECT_EQ(a.st->discard, AVDISCARD_DEFAULT);
  EXPECT_EQ(v.ts_scale, 1.0);
  EXPECT_EQ(a.ts_scale, 2.0);
  EXPECT_EQ(v.st->codecpar->codec_tag, MKTAG('X', 'V', 'I', 'D'));
  EXPECT_EQ(e.InputDuration(), 2000000);

  // -t stays for the output; every other option was for this input only.
  EXPECT_EQ(e.Ctx().recording_time, 30000000);
  EXPECT_EQ(e.Ctx().input_ts_offset, 0);
  EXPECT_EQ(e.Ctx().video_disable, 0);
  EXPECT_TRUE(e.Ctx().codec_tags.empty());

  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("audio.mp3")), 1) << e.LastErrMsg();
  EXPECT_EQ(e.InFiles()[1].ist_index, 2);
  EXPECT_EQ(e.InStreams()[2].file_index, 1);
  EXPECT_GT(e.InputDuration(), 2000000);  // the mp3 is a little longer
}

// ts_offset = -itsoffset minus (-ss plus the container's start) unless -copyts.
TEST_F(InputFiles, StartOffsets) {
  struct TCase {
    const char* options;
    const char* file;
    bool seeks;
    std::int64_t offsetWithoutStart;  // to which minus the container start is added when seeking applies
  };
  const TCase cases[] = {
      {"-itsoffset 2", "video_audio.mp4", false, 2000000},
      {"-ss 1", "programs.ts", true, -1000000},
      {"-ss 1 -itsoffset 0.5", "video_audio.mp4", true, -500000},
      {"-ss 1 -copyts", "programs.ts", false, 0},
      {"", "programs.ts", true, 0},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    e.ParseOptions(c.options);
    ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile(c.file)), 0) << c.options << ": " << e.LastErrMsg();
    AVFormatContext* ic = e.InFiles()[0].ctx.get();
    const std::int64_t start = c.seeks && ic->start_time != kNoPts ? ic->start_time : 0;
    EXPECT_EQ(e.InFiles()[0].ts_offset, c.offsetWithoutStart - start) << c.options << " " << c.file;
  }
  // The transport stream starts late, so its offset is not a plain -ss.
  TTestEngine t;
  t.ParseOptions("-ss 1");
  ASSERT_EQ(t.OpenInputFile(nullptr, MediaFile("programs.ts")), 0);
  EXPECT_GT(t.InFiles()[0].ctx->start_time, 1000000);
  EXPECT_EQ(t.InputDuration(), t.InFiles()[0].ctx->duration - 1000000);
}

TEST_F(InputFiles, ForcedDecoders) {
  TTestEngine e;
  e.ParseOptions("-acodec mp3");  // also forces every later input's audio decoder
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("audio.mp3")), 0) << e.LastErrMsg();
  EXPECT_EQ(std::string(e.InStreams()[0].avdec->name), "mp3");
  EXPECT_EQ(e.InFiles()[0].ctx->audio_codec_id, AV_CODEC_ID_MP3);
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("video_audio.mp4")), 1) << e.LastErrMsg();
  EXPECT_EQ(e.InFiles()[1].ctx->audio_codec_id, AV_CODEC_ID_MP3);

  TTestEngine p;
  p.ParseOptions("-c:a:0 mp3float");
  ASSERT_EQ(p.OpenInputFile(nullptr, MediaFile("audio.mp3")), 0);
  EXPECT_EQ(std::string(p.InStreams()[0].avdec->name), "mp3float");
}

TEST_F(InputFiles, FailuresKeepTheContextAndSayWhy) {
  const std::string missing = MediaFile("no_such_file.mp4");
  std::string tooLong = "/tmp/";
  while (tooLong.size() < 2044) tooLong += "d/";
  tooLong += "x.mp3";  // 2049 bytes in short parts: the system itself would only say "No such file"
  struct TCase {
    std::string format, file;
    int result;
    std::string text;
  };
  const TCase cases[] = {
      {"nosuchformat", MediaFile("audio.mp3"), -22, "Unknown input format: \"nosuchformat\""},
      {"mp3", missing, AVERROR(ENOENT), missing + ": No such file or directory"},
      // Refused whole: a cut name would open another file.
      {"mp3", tooLong, AVERROR(ENAMETOOLONG), tooLong + ": File name too long"},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    e.ParseOptions("-f " + c.format + " -t 5");
    EXPECT_EQ(e.OpenInputFile(nullptr, c.file), c.result) << c.format;
    EXPECT_EQ(e.LastErrMsg(), c.text);
    EXPECT_TRUE(Logged(TLogLevel::llFatal, c.text));
    EXPECT_EQ(e.Fnb_input_files(), 0);
    EXPECT_EQ(e.Fnb_input_streams(), 0);
    EXPECT_EQ(e.Ctx().format, c.format);  // the options stay for the caller to discard
  }

  const std::pair<const char*, const char*> fatal[] = {
      {"-acodec nosuch", "Unknown decoder 'nosuch'"},
      {"-vcodec aac", "Invalid decoder type 'aac'"},
      {"-c:a mpeg4", "Invalid decoder type 'mpeg4'"},
      {"-itsscale:x 2", "check_stream_specifier: Invalid argument / Invalid data found when processing input"},
      {"-ar 44100", "Option sample_rate not found."},  // a capture option the file reader does not take
  };
  for (const auto& [options, text] : fatal) {
    TTestEngine e;
    e.ParseOptions(options);
    EXPECT_EQ(test::ThrownText([&] { e.OpenInputFile(nullptr, MediaFile("video_audio.mp4")); }), text) << options;
    EXPECT_EQ(e.LastErrMsg(), text);
    EXPECT_EQ(e.Fnb_input_files(), 0);
  }

  // Without halting the option left over is only recorded.
  TTestEngine n;
  n.HaltOnInvalidOption = false;
  n.ParseOptions("-ar 44100");
  EXPECT_EQ(n.OpenInputFile(nullptr, MediaFile("video_audio.mp4")), 0);
  EXPECT_EQ(n.LastErrMsg(), "Option sample_rate not found.");
}

TEST_F(InputFiles, CodecFrameRateThatDiffersIsOnlyReported) {
  const char* const kLine =
      "Seems stream 0 codec frame rate differs from container frame rate: 30000.00 (30000/1) . 29.97 (30000/1001)";
  TTestEngine e;
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("ntsc.mp4")), 0);
  EXPECT_TRUE(Logged(TLogLevel::llInfo, kLine)) << LogDump();

  // Field-counting mpeg2 and plain mpeg4 at 25 fps agree with their containers.
  FLines.clear();
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("programs.ts")), 1);
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("video_audio.mp4")), 2);
  for (const auto& l : FLines) EXPECT_EQ(l.text.find("Seems stream"), std::string::npos) << l.text;
}

TEST_F(InputFiles, AttachmentDumps) {
  test::TTempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());  // the tag names a file in the working folder

  TTestEngine e;
  e.ParseOptions("-dump_attachment:t \"\"");
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("chapters_attachment.mkv")), 0) << e.LastErrMsg();
  EXPECT_EQ(test::ReadFileText(dir / "note.txt"), "attachment payload\n");

  // An existing file is kept unless -y.
  std::ofstream(dir / "note.txt") << "mine";
  e.ParseOptions("-dump_attachment:t \"\"");
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("chapters_attachment.mkv")), 1);
  EXPECT_EQ(e.LastErrMsg(), "File \"note.txt\" already exists. Ignore.");
  EXPECT_EQ(test::ReadFileText(dir / "note.txt"), "mine");
  e.ParseOptions("-y -dump_attachment:t:0 copy.txt");
  ASSERT_EQ(e.OpenInputFile(nullptr, MediaFile("chapters_attachment.mkv")), 2);
  EXPECT_EQ(test::ReadFileText(dir / "copy.txt"), "attachment payload\n");

  // A stream without a name tag and no name given.
  TTestEngine f;
  f.ParseOptions("-dump_attachment:v \"\"");
  EXPECT_EQ(test::ThrownText([&] { f.OpenInputFile(nullptr, MediaFile("video_audio.mp4")); }),
            "No filename specified and no \"filename\" tag in stream #0:0.");
  std::filesystem::current_path(cwd);
}

TEST_F(InputFiles, StopRequestAbandonsTheOpen) {
  TTestEngine e;
  e.SetBroken(true);
  const int ret = e.OpenInputFile(nullptr, MediaFile("video_audio.mp4"));
  EXPECT_EQ(ret, AVERROR_EXIT);
  EXPECT_EQ(e.LastErrMsg(), MediaFile("video_audio.mp4") + ": Immediate exit requested");
  EXPECT_TRUE(Logged(TLogLevel::llInfo, "reading/writing broken"));
}

}  // namespace
}  // namespace qv
