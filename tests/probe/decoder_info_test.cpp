// Opening files, stream counts and per-stream records of the probing component.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "ProbeTestSupport.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/MainThread.h"

namespace qv {
namespace {

using test::MediaFile;

// Fixture that loads the system libraries and collects every logger message whose level is at or
// below llWarning, so a test can check both LastErrMsg and the log.
class DecoderInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before the body runs when the libraries cannot be loaded.
    ASSERT_TRUE(test::LoadSystemLibraries());
    FFLogger().SetLogLevel(TLogLevel::llDebug);
    // Off, so log events go straight to the handler instead of waiting for
    // MainThread::CheckSynchronize, which these tests do not pump.
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const TLogSender*, std::uint64_t, TLogLevel level, const std::string& msg) {
      if (level <= TLogLevel::llWarning) logged.push_back(msg);
    });
  }
  // FFLogger() is shared by every test, and the handler captures this fixture, so it is removed
  // before the fixture goes away.
  void TearDown() override { FFLogger().SetOnLog(nullptr); }
  // Exact match of a whole message, not a prefix.
  bool Logged(const std::string& msg) const { return std::find(logged.begin(), logged.end(), msg) != logged.end(); }

  std::vector<std::string> logged;
  // One decoder per test; a test may load several files into it one after another.
  TCustomDecoder decoder;
};

// The closed state: every count and first index reads -1, the size -1, and there is no format
// handle. It is checked after CloseFile and after a failed load.
void ExpectClosed(TCustomDecoder& d) {
  for (int v : {d.StreamCount(), d.ProgramCount(), d.AudioStreamCount(), d.VideoStreamCount(), d.SubtitleStreamCount(),
                d.FirstAudioStreamIndex(), d.FirstVideoStreamIndex(), d.FirstSubtitleStreamIndex()})
    EXPECT_EQ(v, -1);
  EXPECT_EQ(d.FileSize(), -1);
  EXPECT_EQ(d.FileHandle(), nullptr);
}

// aav.ts holds audio, video, audio in that order: first audio index 0, first video index 1, and
// IsAudioStream(2) is true, so the counts come out as 2 audio and 1 video of 3 streams.
TEST_F(DecoderInfoTest, CountsAndFirstIndicesFollowStreamOrder) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("aav.ts"))) << decoder.LastErrMsg();
  EXPECT_EQ(decoder.StreamCount(), 3);
  EXPECT_EQ(decoder.ProgramCount(), 1);
  EXPECT_EQ(decoder.FirstAudioStreamIndex(), 0);
  EXPECT_EQ(decoder.FirstVideoStreamIndex(), 1);
  EXPECT_EQ(decoder.FirstSubtitleStreamIndex(), -1);
  EXPECT_EQ(decoder.AudioStreamCount(), 2);
  EXPECT_EQ(decoder.VideoStreamCount(), 1);
  EXPECT_EQ(decoder.SubtitleStreamCount(), 0);
  EXPECT_EQ(decoder.FileSize(), static_cast<std::int64_t>(std::filesystem::file_size(MediaFile("aav.ts"))));
  EXPECT_TRUE(decoder.IsAudioStream(2));
  EXPECT_TRUE(decoder.IsVideoStream(1));
  EXPECT_FALSE(decoder.IsSubtitleStream(0));
  EXPECT_EQ(decoder.FormatName(), "mpegts");
  EXPECT_EQ(decoder.FileName(), MediaFile("aav.ts"));

  // A second LoadFile replaces the first file without an explicit CloseFile.
  ASSERT_TRUE(decoder.LoadFile(MediaFile("with_subtitles.mkv")));
  EXPECT_EQ(decoder.FirstSubtitleStreamIndex(), 1);
  // Index -1 selects the first subtitle stream, here #1. CodecName combines the short and long
  // codec names as "short(long)".
  EXPECT_EQ(decoder.GetSubtitleStreamInfos(-1).CodecName, "srt(SubRip subtitle)");

  // Once closed, the queries fail with "file not loaded.", which is both stored and logged, and
  // FileStreamInfo returns its reset values.
  decoder.CloseFile();
  ExpectClosed(decoder);
  EXPECT_TRUE(decoder.FileInfoText().empty());
  EXPECT_EQ(decoder.LastErrMsg(), "file not loaded.");
  EXPECT_TRUE(Logged("file not loaded."));
  const TFileStreamInfo info = decoder.FileStreamInfo();
  EXPECT_EQ(info.StartTime, kNoPts);
  EXPECT_EQ(info.Duration, -1);
  EXPECT_EQ(info.BitRate, -1);
  // Checking a stream on a closed file returns false and sets the same message.
  EXPECT_FALSE(decoder.IsVideoStream(0));
  EXPECT_EQ(decoder.LastErrMsg(), "file not loaded.");
}

TEST_F(DecoderInfoTest, StreamRecordsOfVideoAndAudio) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_audio.mp4")));
  const TVideoStreamInfo v = decoder.FirstVideoStreamInfo();
  EXPECT_EQ(v.CodecName, "mpeg4(MPEG-4 part 2)");
  EXPECT_EQ(v.Language, "und");
  EXPECT_EQ(v.Width, 320);
  EXPECT_EQ(v.Height, 240);
  EXPECT_FLOAT_EQ(v.AspectRatio, 4.0f / 3.0f);
  EXPECT_EQ(v.PixFmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(v.FrameRate.num, 25);
  EXPECT_EQ(v.FrameRate.den, 1);
  EXPECT_EQ(v.StartTime, 0);
  // Duration is in stream time-base units: 2 s at 1/12800 gives 25600. DurationScaled is the same
  // span in microseconds, 2000000.
  EXPECT_EQ(v.Duration, 2 * 12800);  // stream time base 1/12800
  EXPECT_EQ(v.DurationScaled, 2000000);

  // In video_audio.mp4, stream #0 is the video and #1 the audio.
  const TAudioStreamInfo a = decoder.GetAudioStreamInfos(1);
  EXPECT_EQ(a.CodecName, "aac(AAC (Advanced Audio Coding))");
  EXPECT_EQ(a.Channels, 2);
  EXPECT_EQ(a.SampleRate, 48000);
  EXPECT_EQ(a.SampleFormat, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(a.DurationScaled, 2000000);

  ASSERT_TRUE(decoder.LoadFile(MediaFile("ntsc.mp4")));
  // The NTSC rate stays the exact rational 30000/1001 and is not rounded.
  EXPECT_EQ(decoder.FirstVideoStreamInfo().FrameRate.num, 30000);
  EXPECT_EQ(decoder.FirstVideoStreamInfo().FrameRate.den, 1001);

  // Matroska gives its streams no duration.
  ASSERT_TRUE(decoder.LoadFile(MediaFile("chapters_attachment.mkv")));
  // Without a stream duration, Duration stays kNoPts and DurationScaled -1, while the start time
  // is still scaled.
  const TVideoStreamInfo m = decoder.FirstVideoStreamInfo();
  EXPECT_EQ(m.Duration, kNoPts);
  EXPECT_EQ(m.DurationScaled, -1);
  EXPECT_EQ(m.StartTimeScaled, 21000);
}

// Each failing getter stores its message in LastErrMsg, logs the same text at warning level or
// more severe, and returns a record of reset values.
TEST_F(DecoderInfoTest, GetterFailuresReportAndReturnResetRecords) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_audio.mp4")));
  struct Case {
    std::function<void()> Call;
    const char* Message;
  };
  // video_audio.mp4 has only streams 0 (video) and 1 (audio), so 2 and 5 are out of range. Here
  // IsVideoStream(-1) counts as an invalid index, while for the info getters -1 means the first
  // stream of that kind. An mp4 has no programs.
  const Case cases[] = {
      {[&] { decoder.GetVideoStreamInfos(5); }, "stream index #5 is invalid."},
      {[&] { decoder.GetVideoStreamInfos(1); }, "stream #1 is not video stream."},
      {[&] { decoder.GetAudioStreamInfos(0); }, "stream #0 is not audio stream."},
      {[&] { decoder.GetSubtitleStreamInfos(-1); }, "no subtitle stream."},
      {[&] { decoder.GetSubtitleStreamInfos(0); }, "stream #0 is not subtitle stream."},
      {[&] { decoder.IsVideoStream(-1); }, "stream index #-1 is invalid."},
      {[&] { decoder.IsAudioStream(2); }, "stream index #2 is invalid."},
      {[&] { decoder.GetProgrames(0); }, "no program found."},
  };
  for (const Case& c : cases) {
    // Cleared before each call so that Logged only sees that call's message.
    logged.clear();
    c.Call();
    EXPECT_EQ(decoder.LastErrMsg(), c.Message);
    EXPECT_TRUE(Logged(c.Message)) << c.Message;
  }
  // A reset record has -1 in its numeric fields and empty strings.
  const TVideoStreamInfo v = decoder.GetVideoStreamInfos(5);
  EXPECT_EQ(v.Width, -1);
  EXPECT_EQ(v.PixFmt, -1);
  EXPECT_EQ(v.FrameRate.num, -1);
  EXPECT_EQ(v.AspectRatio, -1);
  EXPECT_TRUE(v.CodecName.empty());

  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_only.mp4")));
  // Asking for the first audio stream of a file without audio gives the reset record and "no audio
  // stream.".
  EXPECT_EQ(decoder.FirstAudioStreamInfo().SampleRate, -1);
  EXPECT_EQ(decoder.LastErrMsg(), "no audio stream.");
}

// Programs are returned by value; their stream_index vectors are still readable after CloseFile
// frees the format context.
TEST_F(DecoderInfoTest, ProgramsAreCopiesThatOutliveTheFile) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("programs.ts")));
  ASSERT_EQ(decoder.ProgramCount(), 2);
  const TAVProgram first = decoder.GetProgrames(0);
  const TAVProgram second = decoder.GetProgrames(1);
  // An out-of-range program index gives a record with id and flags -1, discard AVDISCARD_NONE and
  // no stream indexes.
  const TAVProgram bad = decoder.GetProgrames(2);
  EXPECT_EQ(decoder.LastErrMsg(), "program index #2 is invalid.");
  decoder.CloseFile();
  // Read only after CloseFile, to show the copies do not point into the closed context.
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.stream_index, (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(first.nb_stream_indexes, 2u);
  EXPECT_EQ(second.stream_index, (std::vector<unsigned>{2}));
  EXPECT_EQ(bad.id, -1);
  EXPECT_EQ(bad.flags, -1);
  EXPECT_EQ(bad.discard, AVDISCARD_NONE);
  EXPECT_EQ(bad.nb_stream_indexes, 0u);
}

// Title comes from the container's tags; tags that are absent leave Year at 0 and Genre empty.
// Here the file-level Duration is set even though the Matroska streams have none.
TEST_F(DecoderInfoTest, FileStreamInfoReadsTags) {
  ASSERT_TRUE(decoder.LoadFile(MediaFile("chapters_attachment.mkv")));
  const TFileStreamInfo info = decoder.FileStreamInfo();
  EXPECT_EQ(info.Title, "Chapters and tags");
  EXPECT_EQ(info.StartTime, 0);
  EXPECT_EQ(info.Duration, 2021000);
  EXPECT_GT(info.BitRate, 0);
  EXPECT_EQ(info.Year, 0);
  EXPECT_TRUE(info.Genre.empty());
}

// Each case first loads a good file, so the test shows that a failed load also closes the file
// that was open before and clears ForceFormat.
TEST_F(DecoderInfoTest, LoadFailuresLeaveTheComponentClosed) {
  const std::string dir = test::ScratchDir("load_failures");
  // 4000 copies of one filler byte, which the demuxers reject as invalid data.
  test::WriteFile(dir + "/noise.mp4", std::string(4000, '\x5a'));
  struct Case {
    std::string File, Format, Message;
  };
  // The message is "<url>: <error text>", with any "unicode:" prefix kept in the url. An unknown
  // forced format is reported without the url.
  const Case cases[] = {
      {dir + "/missing.mp4", "", dir + "/missing.mp4: No such file or directory"},
      {dir + "/noise.mp4", "", dir + "/noise.mp4: Invalid data found when processing input"},
      {dir, "", dir + ": " + test::kFolderOpenError},
      {"unicode:" + dir + "/missing.mp4", "", "unicode:" + dir + "/missing.mp4: No such file or directory"},
      {"unicode:" + dir + "/noise.mp4", "", "unicode:" + dir + "/noise.mp4: Invalid data found when processing input"},
      {MediaFile("audio.mp3"), "nosuchformat", "Unknown input format: nosuchformat"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(decoder.LoadFile(MediaFile("audio.mp3")));
    EXPECT_FALSE(decoder.LoadFile(c.File, c.Format)) << c.File;
    EXPECT_EQ(decoder.LastErrMsg(), c.Message);
    ExpectClosed(decoder);
    // ForceFormat is empty after a failure even when the failing call named a format, as in the
    // "nosuchformat" case.
    EXPECT_TRUE(decoder.ForceFormat().empty());
  }
  // After a successful forced load, the format name is kept.
  EXPECT_TRUE(decoder.LoadFile(MediaFile("audio.mp3"), "mp3"));
  EXPECT_EQ(decoder.ForceFormat(), "mp3");
}

TEST_F(DecoderInfoTest, LoadsUnicodeUrls) {
  // A name with non-ASCII characters and a space; test::Utf8Path converts it for std::filesystem.
  const std::string path = test::ScratchDir("unicode") + "/探测 文件.mp4";
  std::filesystem::copy_file(MediaFile("video_audio.mp4"), test::Utf8Path(path),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(decoder.LoadFile("unicode:" + path)) << decoder.LastErrMsg();
  EXPECT_EQ(decoder.StreamCount(), 2);
  EXPECT_EQ(decoder.FirstVideoStreamIndex(), 0);
  EXPECT_EQ(decoder.FirstAudioStreamIndex(), 1);
  // Through the "unicode:" route, FileSize still matches the size on disk.
  EXPECT_EQ(decoder.FileSize(), static_cast<std::int64_t>(std::filesystem::file_size(test::Utf8Path(path))));
  // A second load closes the first context before its I/O.
  ASSERT_TRUE(decoder.LoadFile("unicode:" + path)) << decoder.LastErrMsg();
  EXPECT_EQ(decoder.StreamCount(), 2);
  decoder.CloseFile();
  ExpectClosed(decoder);
}

// Options set with opt_default apply to the next LoadFile only. The second load of the same file
// logs no warning, because the option no longer exists.
TEST_F(DecoderInfoTest, FormatOptionsApplyToOneLoad) {
  // "loop" belongs to the image demuxer; mp4 leaves it unused.
  ASSERT_TRUE(decoder.opt_default("loop", "1"));
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_audio.mp4"))) << decoder.LastErrMsg();
  // An option the demuxer does not use is reported at warning level, so the fixture keeps the
  // message.
  EXPECT_TRUE(Logged("Option loop not found, ignored."));
  logged.clear();
  ASSERT_TRUE(decoder.LoadFile(MediaFile("video_audio.mp4")));
  EXPECT_FALSE(Logged("Option loop not found, ignored."));

  // An unknown option name is refused at once, with no load needed.
  EXPECT_FALSE(decoder.opt_default("nosuchoption", "1"));
  EXPECT_EQ(decoder.LastErrMsg(), "Unrecognized option \"nosuchoption\"");

  // A codec option reaches the decoders used to examine the streams.
  ASSERT_TRUE(decoder.opt_default("threads", "1"));
  EXPECT_TRUE(decoder.LoadFile(MediaFile("video_audio.mp4")));
}

// Runs without the fixture after unloading every library. opt_default fails softly with a message,
// while LoadFile throws a runtime_error naming avcodec.
TEST(DecoderWithoutLibrariesTest, OptionNeedsLibrariesAndLoadRaises) {
  FFLoader().Unload(TLibraries::All());
  TCustomDecoder decoder;
  EXPECT_FALSE(decoder.opt_default("loop", "1"));
  EXPECT_EQ(decoder.LastErrMsg(), "libav not loaded.");
  try {
    decoder.LoadFile(MediaFile("audio.mp3"));
    // Reached only if LoadFile returned instead of throwing.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Library avcodec not loaded.");
  }
}

// By default the OnBeforeFindStreamInfo callback runs on the main thread, once per load, and
// receives the context it is about to examine.
TEST_F(DecoderInfoTest, BeforeFindStreamInfoRunsOnTheMainThread) {
  std::atomic<int> calls{0};
  std::atomic<bool> onMain{false};
  AVFormatContext* seen = nullptr;
  // The counters are atomic because the callback writes them on another thread while the test
  // thread reads them in its loop; seen is read only after join.
  decoder.SetOnBeforeFindStreamInfo([&](TCustomDecoder& sender, AVFormatContext* ctx) {
    ++calls;
    onMain = MainThread::IsMainThread();
    seen = ctx;
    EXPECT_EQ(&sender, &decoder);
  });
  std::atomic<bool> done{false};
  bool ok = false;
  // The worker loads while the test thread plays the main thread, pumping queued synchronized
  // calls until the worker is done so the callback can run there.
  std::thread worker([&] {
    ok = decoder.LoadFile(MediaFile("video_audio.mp4"));
    done = true;
  });
  while (!done) {
    MainThread::CheckSynchronize();
    std::this_thread::yield();
  }
  // Joined before ok and seen are read.
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
  // The context handed to the callback is the one the decoder keeps after loading.
  EXPECT_EQ(seen, decoder.FileHandle());

  // With main-thread triggering off, the callback runs on the loading thread itself, so no pump is
  // needed and onMain comes out false.
  decoder.SetTriggerEventInMainThread(false);
  std::thread direct([&] { ok = decoder.LoadFile(MediaFile("audio.mp3")); });
  direct.join();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(onMain);
}

// A context the test opens is handed in with SetFileHandle. The decoder reads streams from it, and
// CloseFile drops it but leaves it open, so the test must close it itself.
TEST_F(DecoderInfoTest, OutsideContextIsUsedButNotClosed) {
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(av::avformat_open_input(&ctx, MediaFile("video_audio.mp4").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(av::avformat_find_stream_info(ctx, nullptr), 0);
  decoder.SetFileHandle(ctx);
  EXPECT_EQ(decoder.FileHandle(), ctx);
  EXPECT_EQ(decoder.StreamCount(), 2);
  EXPECT_EQ(decoder.FirstAudioStreamIndex(), 1);
  decoder.CloseFile();
  ExpectClosed(decoder);
  EXPECT_EQ(ctx->nb_streams, 2u);  // still ours and alive
  av::avformat_close_input(&ctx);
}

}  // namespace
}  // namespace qv
