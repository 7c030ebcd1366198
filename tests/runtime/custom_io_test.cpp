/*
 * Checks media input and output through URLs with a "unicode:" prefix, which are served by
 * TCustomIO objects from OpenUnicodeIO, on paths with Chinese characters and blanks. Each test
 * works in a fresh per-process folder. OpenInput attaches the I/O object's context to a format
 * context marked as custom I/O, so the caller owns the I/O object and must free the context before
 * it. The tests compare packet counts with a plain open, remux a file and read it back by its bare
 * path, drive TUnicodeFile's open modes, seeks and failures directly, and show that an interrupt
 * callback ends an open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TestSupport.h"
#include "runtime/AvHandles.h"
#include "runtime/UnicodeProtocol.h"
#include "runtime/platform/Files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using platform::FsPath;
using platform::Utf8Path;

// Reads the whole file as raw bytes.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UnicodeProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadSystemLibraries());
    // The process id keeps parallel runs apart; TearDown removes that parent folder, so both
    // levels go away.
    dir = fs::path(::testing::TempDir()) / ("qv_unicode_" + std::to_string(::getpid())) / FsPath("我的 视频");
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir.parent_path());
    // Every library is unloaded after each test, so SetUp loads them anew each time.
    FFLoader().Unload(TLibraries::All());
  }

  // Opens url through our own I/O; the I/O object outlives the context.
  AvInputContext OpenInput(const std::string& url, std::unique_ptr<TCustomIO>& io, int& ret,
                           std::function<bool()> interrupted = {}) {
    // io is returned through the parameter so that it outlives the context; ret holds the error of
    // whichever step failed.
    io = OpenUnicodeIO(url, AVIO_FLAG_READ, ret, std::move(interrupted));
    if (!io) return nullptr;
    AVFormatContext* ic = av::avformat_alloc_context();
    ic->pb = io->Context();
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    ret = av::avformat_open_input(&ic, url.c_str(), nullptr, nullptr);
    // avformat_open_input frees a caller-allocated context when it fails, so only a successful
    // context is wrapped.
    return AvInputContext(ret < 0 ? nullptr : ic);
  }

  fs::path dir;
};

// Reads to the end of the input, reusing one packet, which is unreferenced after each read.
int CountPackets(AVFormatContext* ic) {
  AvPacket pkt(av::av_packet_alloc());
  int n = 0;
  while (av::av_read_frame(ic, pkt.get()) >= 0) {
    ++n;
    av::av_packet_unref(pkt.get());
  }
  return n;
}

TEST_F(UnicodeProtocolTest, ReadsAFileWithWideCharactersAndBlanksInItsPath) {
  const fs::path file = dir / FsPath("视频 1.mp4");
  fs::copy_file(test::MediaFile("video_audio.mp4"), file);
  std::unique_ptr<TCustomIO> io;
  int ret = 0;
  AvInputContext ic = OpenInput("unicode:" + Utf8Path(file), io, ret);
  ASSERT_TRUE(ic) << ret;
  ASSERT_GE(av::avformat_find_stream_info(ic.get(), nullptr), 0);
  EXPECT_EQ(ic->nb_streams, 2u);
  EXPECT_STREQ(ic->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2");

  AVFormatContext* plain = nullptr;
  ASSERT_EQ(av::avformat_open_input(&plain, test::MediaFile("video_audio.mp4").c_str(), nullptr, nullptr), 0);
  AvInputContext plainCtx(plain);
  // An equal count shows that the custom I/O delivers the same data as the library's own file
  // access.
  EXPECT_EQ(CountPackets(ic.get()), CountPackets(plain));
  ic.reset();  // the context goes before its I/O
}

TEST_F(UnicodeProtocolTest, WritesASeekingMuxerOutputThatReadsBack) {
  const fs::path out = dir / FsPath("输出 文件.mp4");
  std::unique_ptr<TCustomIO> inIo;
  int ret = 0;
  fs::copy_file(test::MediaFile("video_audio.mp4"), dir / "in.mp4");
  AvInputContext ic = OpenInput("unicode:" + Utf8Path(dir / "in.mp4"), inIo, ret);
  ASSERT_TRUE(ic);
  ASSERT_GE(av::avformat_find_stream_info(ic.get(), nullptr), 0);

  const std::string url = "unicode:" + Utf8Path(out);
  std::unique_ptr<TCustomIO> outIo = OpenUnicodeIO(url, AVIO_FLAG_WRITE, ret);
  ASSERT_TRUE(outIo) << ret;
  AVFormatContext* oc = nullptr;
  ASSERT_GE(av::avformat_alloc_output_context2(&oc, nullptr, nullptr, url.c_str()), 0);
  oc->pb = outIo->Context();
  oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = av::avformat_new_stream(oc, nullptr);
    av::avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar);
    // The tag is cleared so that the muxer picks one valid for its own format.
    st->codecpar->codec_tag = 0;
    st->time_base = ic->streams[i]->time_base;
  }
  ASSERT_EQ(av::avformat_write_header(oc, nullptr), 0);
  AvPacket pkt(av::av_packet_alloc());
  int written = 0;
  while (av::av_read_frame(ic.get(), pkt.get()) >= 0) {
    // Timestamps are converted from the input stream's time base to the output's, which may change
    // when the header is written.
    av::av_packet_rescale_ts(pkt.get(), ic->streams[pkt->stream_index]->time_base,
                             oc->streams[pkt->stream_index]->time_base);
    ASSERT_EQ(av::av_interleaved_write_frame(oc, pkt.get()), 0);
    ++written;
  }
  ASSERT_EQ(av::av_write_trailer(oc), 0);
  // With AVFMT_FLAG_CUSTOM_IO set, freeing the context leaves pb alone; resetting outIo afterwards
  // closes the file before it is read back.
  av::avformat_free_context(oc);  // the custom pb is ours, not the muxer's
  outIo.reset();

  AVFormatContext* back = nullptr;
  // The output is reopened by its plain path to show that a normal file was written.
  ASSERT_EQ(av::avformat_open_input(&back, Utf8Path(out).c_str(), nullptr, nullptr), 0);
  AvInputContext backCtx(back);
  ASSERT_GE(av::avformat_find_stream_info(back, nullptr), 0);
  EXPECT_EQ(back->nb_streams, 2u);
  EXPECT_EQ(CountPackets(back), written);
}

// Worked on 16 bytes: after seeking to 10, the size query returns 16 and leaves the position at
// 10, so a 16-byte read gets 6 bytes (10..15) and the next one gets 0.
TEST_F(UnicodeProtocolTest, OpenModesSizeQueryAndFailures) {
  const fs::path file = dir / FsPath("数据.bin");
  { std::ofstream(file, std::ios::binary) << "0123456789abcdef"; }

  TUnicodeFile reader;
  ASSERT_EQ(reader.Open(Utf8Path(file), AVIO_FLAG_READ), 0);
  ASSERT_EQ(reader.Seek(10, SEEK_SET), 10);
  EXPECT_EQ(reader.Seek(0, AVSEEK_SIZE), 16);
  EXPECT_EQ(reader.Seek(0, SEEK_CUR), 10);  // the size query did not move it
  std::uint8_t buf[16];
  EXPECT_EQ(reader.Read(buf, 16), 6);
  EXPECT_EQ(reader.Read(buf, 16), 0);
  EXPECT_EQ(reader.Write(buf, 1), -1);  // opened for reading only
  reader.Close();
  EXPECT_EQ(Slurp(file), "0123456789abcdef");

  TUnicodeFile writer;
  ASSERT_EQ(writer.Open(Utf8Path(file), AVIO_FLAG_WRITE), 0);  // truncates
  EXPECT_EQ(writer.Write(reinterpret_cast<const std::uint8_t*>("xyz"), 3), 3);
  writer.Close();
  EXPECT_EQ(Slurp(file), "xyz");

  TUnicodeFile both;
  ASSERT_EQ(both.Open(Utf8Path(dir / FsPath("新.bin")), AVIO_FLAG_READ_WRITE), 0);  // created
  EXPECT_EQ(both.Write(reinterpret_cast<const std::uint8_t*>("ab"), 2), 2);
  EXPECT_EQ(both.Seek(0, SEEK_SET), 0);
  EXPECT_EQ(both.Read(buf, 2), 2);
  EXPECT_EQ(both.Seek(0, 7), -1);  // no such move method

  TUnicodeFile missing;
  EXPECT_EQ(missing.Open(Utf8Path(dir / FsPath("无.bin")), AVIO_FLAG_READ), -2);

  int ret = 0;
  // A missing file gives AVERROR(ENOENT). A path without the "unicode:" prefix is refused as an
  // unknown protocol even though the file exists.
  EXPECT_EQ(OpenUnicodeIO("unicode:" + Utf8Path(dir / FsPath("无.bin")), AVIO_FLAG_READ, ret), nullptr);
  EXPECT_EQ(ret, AVERROR(ENOENT));
  EXPECT_EQ(OpenUnicodeIO(Utf8Path(dir / FsPath("数据.bin")), AVIO_FLAG_READ, ret), nullptr);
  EXPECT_EQ(ret, AVERROR_PROTOCOL_NOT_FOUND);
}

TEST_F(UnicodeProtocolTest, AnInterruptedReadEndsTheOpen) {
  const fs::path file = dir / "v.mp4";
  fs::copy_file(test::MediaFile("video_audio.mp4"), file);
  std::unique_ptr<TCustomIO> io;
  int ret = 0;
  // The callback always reports an interruption, so the open fails with AVERROR_EXIT and OpenInput
  // returns no context.
  AvInputContext ic = OpenInput("unicode:" + Utf8Path(file), io, ret, [] { return true; });
  EXPECT_FALSE(ic);
  EXPECT_EQ(ret, AVERROR_EXIT);
}

}  // namespace
}  // namespace qv
