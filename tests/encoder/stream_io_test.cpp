// In-memory inputs and outputs through the custom I/O layer and the real
// libraries: a stream copy from a string stream into a string stream.
#include <fstream>
#include <sstream>

#include "EncoderTestSupport.h"
#include "encoder/StreamIO.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AvHandles.h"

namespace qv {
namespace {

using test::MediaFile;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A stream buffer that cannot seek: what a pipe looks like to the backends.
class TForwardOnly : public std::stringbuf {
 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

// Copies every packet of the input behind inIO into format `format` behind outIO.
// 0, or the first library error.
int Remux(TCustomIO& inIO, TCustomIO& outIO, const char* format, const std::string& name) {
  AvInputContext ic(av::avformat_alloc_context());
  ic->pb = inIO.Context();
  ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (int err = av::avformat_open_input(Out(ic), name.c_str(), nullptr, nullptr); err < 0) return err;
  if (int err = av::avformat_find_stream_info(ic.get(), nullptr); err < 0) return err;
  AVFormatContext* raw = nullptr;
  if (int err = av::avformat_alloc_output_context2(&raw, nullptr, format, nullptr); err < 0) return err;
  // The I/O is ours: the muxer context is freed without closing it.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> oc(raw, [](AVFormatContext* p) {
    av::avformat_free_context(p);
  });
  oc->pb = outIO.Context();
  oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = av::avformat_new_stream(oc.get(), nullptr);
    av::avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar);
    st->codecpar->codec_tag = 0;
    st->time_base = ic->streams[i]->time_base;
  }
  if (int err = av::avformat_write_header(oc.get(), nullptr); err < 0) return err;
  AvPacket pkt(av::av_packet_alloc());
  while (av::av_read_frame(ic.get(), pkt.get()) >= 0) {
    av::av_packet_rescale_ts(pkt.get(), ic->streams[pkt->stream_index]->time_base,
                             oc->streams[pkt->stream_index]->time_base);
    if (int err = av::av_interleaved_write_frame(oc.get(), pkt.get()); err < 0) return err;
  }
  return av::av_write_trailer(oc.get());
}

class StreamIOTest : public test::EncoderTest {};

TEST_F(StreamIOTest, StreamCopyFromMemoryToMemory) {
  // mp4 goes back to patch its header, so it needs a seekable output. It
  // tags MPEG audio so that readers see layer 3.
  for (auto [format, expected] : {std::pair{"matroska", "mpeg4,video\nmp2,audio\n"},
                                  std::pair{"mp4", "mpeg4,video\nmp3,audio\n"}}) {
    SCOPED_TRACE(format);
    std::istringstream in(ReadAll(MediaFile("short_av.mkv")));
    std::ostringstream out;
    TFFmpeg task;
    const std::string inName = StreamFileName(&in, "in.mkv"), outName = StreamFileName(&out, "out");
    task.BindInputStream(inName, in);
    task.BindOutputStream(outName, out);
    EXPECT_EQ(task.OpenStreamIO(outName, false), nullptr);  // bound for writing only
    int ret;
    {
      auto inIO = task.OpenStreamIO(inName, false);
      auto outIO = task.OpenStreamIO(outName, true);
      ASSERT_TRUE(inIO && outIO);
      EXPECT_TRUE(inIO->Backend().Seekable());
      EXPECT_TRUE(outIO->Backend().Seekable());
      ret = Remux(*inIO, *outIO, format, inName);
    }
    ASSERT_EQ(ret, 0);
    const std::string path = dir / (std::string("out.") + format);
    std::ofstream(path, std::ios::binary) << out.str();
    EXPECT_EQ(test::ProbeStreams(path), expected);
  }
}

TEST_F(StreamIOTest, ForwardOnlyStreamsAreNotSeekable) {
  TForwardOnly inBuf, outBuf;
  inBuf.str(ReadAll(MediaFile("short_av.mkv")));
  std::istream in(&inBuf);
  std::ostream out(&outBuf);
  auto inIO = TCustomIO::Create(std::make_unique<TIStreamBackend>(in), false);
  auto outIO = TCustomIO::Create(std::make_unique<TOStreamBackend>(out), true);
  ASSERT_TRUE(inIO && outIO);
  EXPECT_FALSE(inIO->Backend().Seekable());
  EXPECT_FALSE(outIO->Backend().Seekable());
  // Matroska reads and writes forward-only; the result still holds both streams.
  {
    auto io2 = TCustomIO::Create(std::make_unique<TOStreamBackend>(out), true);
    ASSERT_EQ(Remux(*inIO, *io2, "matroska", "stream:0:in.mkv"), 0);
  }
  const std::string path = dir / "forward.mkv";
  std::ofstream(path, std::ios::binary) << outBuf.str();
  EXPECT_EQ(test::ProbeStreams(path), "mpeg4,video\nmp2,audio\n");
}

// Packets per stream as ffprobe reads them, one line per stream.
std::string PacketCounts(const std::string& path) {
  return test::Capture("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path +
                       "'");
}

TEST_F(StreamIOTest, EncoderCopiesFromAStreamIntoAStream) {
  const std::string input = MediaFile("video_audio.mp4");
  const std::string inputPackets = PacketCounts(input);
  ASSERT_FALSE(inputPackets.empty());
  for (const char* ext : {"mkv", "mp4"}) {
    SCOPED_TRACE(ext);
    std::istringstream in(ReadAll(input));
    std::stringstream out;
    {
      TFFEncoder e;
      events.Attach(e);
      const int task = e.AddTask(in, "in.mp4");
      ASSERT_EQ(task, 0) << e.LastErrMsg();
      ASSERT_EQ(e.SetOutput(task, out, std::string("out.") + ext, "-c copy"), 0) << e.LastErrMsg();
      e.Start(0);
      ASSERT_TRUE(events.PumpUntilEnded());
      const auto terms = events.Terms();
      ASSERT_EQ(terms.size(), 2u);
      EXPECT_TRUE(terms[0].info.Finished) << terms[0].info.ExceptionMsg;
      EXPECT_FALSE(terms[0].info.Exception) << terms[0].info.ExceptionMsg;
    }
    events.terms.clear();
    const std::string path = dir / (std::string("copy.") + ext);
    std::ofstream(path, std::ios::binary) << out.str();
    EXPECT_EQ(test::ProbeStreams(path), "mpeg4,video\naac,audio\n");
    EXPECT_EQ(PacketCounts(path), inputPackets);
  }
}

TEST_F(StreamIOTest, ReadsAndSeeksFollowTheStream) {
  std::istringstream in("0123456789");
  TIStreamBackend b(in);
  std::uint8_t buf[8] = {};
  EXPECT_EQ(b.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, buf + 4), "0123");
  EXPECT_EQ(b.Seek(0, AVSEEK_SIZE), 10);
  EXPECT_EQ(b.Read(buf, 8), 6);  // the size query did not move
  EXPECT_EQ(b.Read(buf, 8), 0);  // end
  EXPECT_EQ(b.Seek(-3, SEEK_END), 7);
  EXPECT_EQ(b.Read(buf, 8), 3);
  EXPECT_EQ(b.Write(buf, 1), -1);

  std::ostringstream out;
  TOStreamBackend w(out);
  EXPECT_EQ(w.Write(reinterpret_cast<const std::uint8_t*>("abcdef"), 6), 6);
  EXPECT_EQ(w.Seek(1, SEEK_SET), 1);
  EXPECT_EQ(w.Write(reinterpret_cast<const std::uint8_t*>("XY"), 2), 2);
  EXPECT_EQ(w.Seek(0, AVSEEK_SIZE), 6);
  EXPECT_EQ(out.str(), "aXYdef");
}

}  // namespace
}  // namespace qv
