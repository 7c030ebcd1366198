// The muxer node on its own, under a real scheduler in both orders (its own
// thread, inline): packets of two streams handed out of order come out of the
// file interleaved by time; one stream may end early while the other goes
// on, and the trailer still closes the file; a write that fails fails the
// muxer with the file's error. Then whole jobs: a stream copy whose output
// fails, and -fs, which stops a copy at the limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MediaCheckSupport.h"
#include "engine/stages/Muxer.h"
#include "runtime/CustomIO.h"

namespace qv {
namespace {

using test::MediaFile;

// 50 ms of 8 kHz mono 16-bit sound per packet.
constexpr int kSamples = 400;

// An output file with n mono PCM streams and its muxer under a scheduler
// whose work lock the test holds, as the engine's threads do.
class TMuxRig {
 public:
  TMuxRig(const std::string& format, const std::string& path, int n, bool threads) : FThreads(threads) {
    AVFormatContext* oc = nullptr;
    if (av::avformat_alloc_output_context2(&oc, nullptr, format.c_str(), path.c_str()) < 0)
      throw std::runtime_error("no muxer " + format);
    file.owned_ctx.reset(oc);
    file.ctx = oc;
    for (int i = 0; i < n; ++i) {
      AVStream* st = av::avformat_new_stream(oc, nullptr);
      st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
      st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
      st->codecpar->sample_rate = 8000;
      st->codecpar->format = AV_SAMPLE_FMT_S16;
      av::av_channel_layout_default(&st->codecpar->ch_layout, 1);
      st->time_base = AVRational{1, 8000};
    }
    if (av::avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) throw std::runtime_error("cannot open " + path);
    if (file.WriteHeader() < 0) throw std::runtime_error("no header");
    streams.resize(static_cast<std::size_t>(n));
    std::vector<TOutputStream*> nodeStreams;
    for (int i = 0; i < n; ++i) {
      streams[static_cast<std::size_t>(i)].index = i;
      streams[static_cast<std::size_t>(i)].st = oc->streams[i];
      nodeStreams.push_back(&streams[static_cast<std::size_t>(i)]);
    }
    TMuxerHooks hooks;
    hooks.written = [this](TOutputStream& ost) { written.push_back(ost.index); };
    hooks.failed = [](const std::string& text) { throw std::runtime_error(text); };
    node = sched.AddNode(std::make_unique<TMuxerNode>(file, nodeStreams, std::move(hooks)),
                         n, TQueueLimits{4, 1u << 20});
    std::lock_guard hold(lock);
    sched.Start(threads);
  }
  ~TMuxRig() {
    std::lock_guard hold(lock);
    sched.Abort();
  }

  // Packet k of stream s: it starts k packets into the stream.
  bool Push(int s, int k) {
    AvPacket pkt = NewPacket();
    if (av::av_new_packet(pkt.get(), kSamples * 2) < 0) throw std::bad_alloc();
    std::memset(pkt->data, s + 1, static_cast<std::size_t>(pkt->size));
    const AVRational tb = file.ctx->streams[s]->time_base;
    pkt->stream_index = s;
    pkt->pts = pkt->dts = av::av_rescale_q(std::int64_t{k} * kSamples, AVRational{1, 8000}, tb);
    pkt->duration = av::av_rescale_q(kSamples, AVRational{1, 8000}, tb);
    pkt->flags = AV_PKT_FLAG_KEY;
    TStageItem item;
    item.kind = TStageItem::TKind::Packet;
    item.packet = std::move(pkt);
    std::lock_guard hold(lock);
    return sched.Push(node, s, std::move(item), kSamples * 2);
  }
  void End(int s) {
    std::lock_guard hold(lock);
    sched.EndStream(node, s);
  }
  void Finish() {
    std::lock_guard hold(lock);
    sched.Finish();
  }

  std::mutex lock;
  TScheduler sched{&lock};
  TOutputFile file;
  std::vector<TOutputStream> streams;
  std::vector<int> written;  // stream of each packet written, in order (under the lock)
  int node = -1;

 private:
  bool FThreads;
};

// "stream:time" of each packet in the order a framecrc file holds them.
std::vector<std::string> FramecrcOrder(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> order;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string s, dts;
    std::getline(fields, s, ',');
    std::getline(fields, dts, ',');
    order.push_back(s + ":" + std::to_string(std::stoll(dts)));
  }
  return order;
}

class MuxerTest : public test::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  test::TTempDir dir;
};

TEST_P(MuxerTest, PacketsHandedOutOfOrderAreWrittenInterleavedByTime) {
  const std::string out = dir / "order.framecrc";
  {
    TMuxRig rig("framecrc", out, 2, GetParam());
    // Stream 0 a little, then the whole of stream 1, then the rest of stream 0.
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(rig.Push(0, k));
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(rig.Push(1, k));
    for (int k = 2; k < 6; ++k) ASSERT_TRUE(rig.Push(0, k));
    rig.Finish();
    EXPECT_EQ(rig.file.trailer_result, 0);
    EXPECT_TRUE(rig.file.trailer_written);
    // Told in the order handed over, before the interleaver sorts them.
    EXPECT_EQ(rig.written, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(rig.streams[0].end_pts, 6 * kSamples);
    EXPECT_EQ(rig.streams[1].end_pts, 6 * kSamples);
    EXPECT_EQ(rig.file.bytes_written, static_cast<std::int64_t>(std::filesystem::file_size(out)));
  }
  // framecrc keeps the packets in the order the interleaver gave them: by
  // time, the stream index breaking ties.
  std::vector<std::string> expected;
  for (int k = 0; k < 6; ++k)
    for (int s : {0, 1}) expected.push_back(std::to_string(s) + ":" + std::to_string(k * kSamples));
  EXPECT_EQ(FramecrcOrder(out), expected);
}

TEST_P(MuxerTest, AStreamThatEndsEarlyLeavesTheOtherGoingAndTheTrailerWritten) {
  const std::string out = dir / "early.mkv";
  {
    TMuxRig rig("matroska", out, 2, GetParam());
    for (int k = 0; k < 40; ++k) {
      ASSERT_TRUE(rig.Push(0, k));
      if (k < 4) {
        ASSERT_TRUE(rig.Push(1, k));
      }
      if (k == 3) rig.End(1);
    }
    // Stream 1 takes nothing after its end.
    EXPECT_FALSE(rig.Push(1, 4));
    rig.Finish();
    EXPECT_EQ(rig.file.trailer_result, 0);
    EXPECT_TRUE(rig.file.trailer_written);
    EXPECT_TRUE(rig.file.packet_written);
  }
  const test::TMediaSummary m = test::ReadMedia(out);
  ASSERT_TRUE(m.opened);
  ASSERT_EQ(m.packets.size(), 2u);
  EXPECT_EQ(m.packets[0].size(), 40u);
  EXPECT_EQ(m.packets[1].size(), 4u);
  EXPECT_NEAR(test::DecodedSeconds(out, "a:0"), 2.0, 0.01);
  EXPECT_NEAR(test::DecodedSeconds(out, "a:1"), 0.2, 0.01);
  EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1"), "");
}

TEST_P(MuxerTest, AFullDeviceFailsTheMuxerWithTheFilesError) {
  TMuxRig rig("matroska", "/dev/full", 2, GetParam());
  std::string failure;
  try {
    // 12 s, past a cluster and the I/O buffer: the bytes reach the device.
    for (int k = 0; k < 240; ++k)
      for (int s : {0, 1})
        if (!rig.Push(s, k)) throw std::logic_error("refused");  // a failed muxer refuses
    rig.Finish();
  } catch (const std::logic_error& e) {
    if (std::string(e.what()) != "refused") throw;
    try {
      rig.Finish();
    } catch (const std::runtime_error& e2) {
      failure = e2.what();
    }
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("av_interleaved_write_frame()"), std::string::npos) << failure;
  EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
  EXPECT_FALSE(rig.file.trailer_written);
  EXPECT_EQ(rig.file.trailer_result, 1);
}

TEST_P(MuxerTest, ATrailerThatCannotBeWrittenIsKeptForTheOwnerNotThrown) {
  TMuxRig rig("matroska", "/dev/full", 2, GetParam());
  // Half a second: every byte is still in the muxer's cluster and the I/O
  // buffer when the trailer comes, so the trailer's flush meets the full device.
  for (int k = 0; k < 10; ++k)
    for (int s : {0, 1}) ASSERT_TRUE(rig.Push(s, k));
  rig.Finish();
  EXPECT_TRUE(rig.file.packet_written);
  EXPECT_FALSE(rig.file.trailer_written);
  EXPECT_EQ(rig.file.trailer_result, AVERROR(ENOSPC));
}

INSTANTIATE_TEST_SUITE_P(Orders, MuxerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Threads") : std::string("Inline"); });

// Writes to a file that fail past limit bytes.
class TShortFile : public TIOBackend {
 public:
  TShortFile(const std::string& path, std::int64_t limit) : FFile(path, std::ios::binary), FLimit(limit) {}
  int Read(std::uint8_t*, int) override { return -1; }
  int Write(const std::uint8_t* buf, int size) override {
    if (FPos + size > FLimit) return -1;
    FFile.write(reinterpret_cast<const char*>(buf), size);
    FPos += size;
    return size;
  }
  std::int64_t Seek(std::int64_t, int) override { return -1; }
  bool Seekable() const override { return false; }

 private:
  std::ofstream FFile;
  std::int64_t FPos = 0;
  const std::int64_t FLimit;
};

class MuxerJobTest : public test::EngineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  test::TTempDir dir;
};

TEST_P(MuxerJobTest, ACopyWhoseOutputFailsFailsTheJobWithTheWritersMessage) {
  const std::string out = dir / "copy.nut";
  test::TTestEngine e;
  e.SetOnOpenIO([&](TCustomFFmpeg&, const std::string& file, bool write, std::function<bool()> interrupted) {
    if (!write || file != out) return std::unique_ptr<TCustomIO>();
    return TCustomIO::Create(std::make_unique<TShortFile>(file, 64 * 1024), true, std::move(interrupted));
  });
  ASSERT_EQ(test::BuildJob(e, {{GetParam(), MediaFile("video_audio.mp4")}}, "-c copy -f nut", out), "");
  e.StartConvert(false);
  EXPECT_FALSE(e.Finished());
  EXPECT_TRUE(e.FatalException());
  EXPECT_NE(e.FatalMessage().find("av_interleaved_write_frame()"), std::string::npos) << e.FatalMessage();
}

TEST_P(MuxerJobTest, ATrailerThatFailsFailsTheJobAfterEveryFileWasEnded) {
  // Output 0 goes to a full device: its bytes wait in the muxer's cluster and
  // the I/O buffer until the trailer. Output 1 is a regular file.
  const std::string second = dir / "second.nut";
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{GetParam(), MediaFile("video_audio.mp4")}}, "-c copy -t 0.5 -f matroska", "/dev/full"),
            "");
  e.ParseOptions("-c copy -t 0.5");
  ASSERT_EQ(e.OpenOutputFile(second, false), 1) << e.LastErrMsg();
  e.StartConvert(false);
  EXPECT_FALSE(e.Finished());
  EXPECT_TRUE(e.FatalException());
  EXPECT_NE(e.FatalMessage().find("av_write_trailer() for output file #0"), std::string::npos) << e.FatalMessage();
  // The other file was still ended whole.
  const test::TMediaSummary m = test::ReadMedia(second);
  ASSERT_TRUE(m.opened);
  EXPECT_EQ(m.packets.size(), 2u);
  EXPECT_NEAR(m.Seconds(0), 0.5, 0.1);
}

TEST_P(MuxerJobTest, MaxFileSizeStopsACopyAtTheLimit) {
  // NUT writes each packet through, so its position follows what was muxed.
  const std::string whole = dir / "whole.nut";
  const std::string cut = dir / "cut.nut";
  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{GetParam(), MediaFile("video_audio.mp4")}}, "-c copy", whole), "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished()) << e.FatalMessage();
  }
  const std::int64_t full = static_cast<std::int64_t>(std::filesystem::file_size(whole));
  const std::int64_t limit = full / 4;
  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{GetParam(), MediaFile("video_audio.mp4")}}, "-c copy -fs " + std::to_string(limit), cut),
              "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished()) << e.FatalMessage();
  }
  const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(cut));
  EXPECT_GE(size, limit);
  // Past the limit by what the muxer held back, not by what was queued for it.
  EXPECT_LT(size, full / 2) << "limit " << limit << " of " << full;
  EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + cut + "' -map 0 -f null - 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, MuxerJobTest, ::testing::Values("", "-pipeline 0"),
                         [](const auto& info) { return std::string(*info.param ? "OneThread" : "Pipeline"); });

}  // namespace
}  // namespace qv
