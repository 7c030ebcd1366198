// The reader of one input file, step by step on a file the engine opened:
// the packets' times with -itsoffset and -stream_loop, the end of the file,
// and the early-end text of a file cut short.
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>

#include "TranscodeTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;

class DemuxerTest : public test::EngineTest {
 protected:
  // Opens file with the input options, its reader set up as a job's is
  // (every stream used). "" or the failure text.
  std::string Open(test::TTestEngine& e, const std::string& options, const std::string& file) {
    try {
      e.ParseOptions(options);
      if (e.OpenInputFile(nullptr, file) < 0) return e.LastErrMsg();
    } catch (const std::exception& ex) {
      return ex.what();
    }
    TInputFile& f = e.InFiles().back();
    std::vector<TDemuxStream> streams;
    for (unsigned i = 0; i < f.ctx->nb_streams; ++i) {
      const AVStream* st = f.ctx->streams[i];
      streams.push_back({st->time_base, st->codecpar->codec_type, 1.0, true});
    }
    f.Configure(TJumpRule{false, 10.0 * AV_TIME_BASE, &e}, std::move(streams), true);
    return "";
  }

  struct TRead {
    std::map<int, std::vector<std::int64_t>> times;  // pts in microseconds, by stream, in read order
    TDemuxer::TStep last;
  };
  // Steps the reader to its end, the clocks left where nothing moved them.
  static TRead ReadAll(TInputFile& f) {
    TRead r;
    AvPacket pkt = NewPacket();
    for (int guard = 0; guard < 100000; ++guard) {
      r.last = f.Step(pkt.get());
      if (r.last.status == TDemuxer::TStatus::TryAgain) continue;
      if (r.last.status != TDemuxer::TStatus::Packet) break;
      const AVRational tb = f.ctx->streams[pkt->stream_index]->time_base;
      r.times[pkt->stream_index].push_back(av::av_rescale_q(pkt->pts, tb, kTimeBaseQ));
      av::av_packet_unref(pkt.get());
    }
    return r;
  }
};

TEST_F(DemuxerTest, OffsetAndLoopPutEveryPassOnTheTimeLineAfterTheLast) {
  // video_audio.mp4: 2 s of 25 fps pictures and AAC sound.
  struct TCase {
    const char* options;
    std::int64_t offset;  // where the first pass starts
    int passes;
  };
  for (const TCase& c : {TCase{"", 0, 1}, TCase{"-itsoffset 2", 2000000, 1}, TCase{"-itsoffset 1.5 -stream_loop 2", 1500000, 3}}) {
    SCOPED_TRACE(c.options);
    test::TTestEngine e;
    ASSERT_EQ(Open(e, c.options, MediaFile("video_audio.mp4")), "");
    TInputFile& f = e.InFiles()[0];
    const TRead r = ReadAll(f);
    EXPECT_EQ(r.last.status, TDemuxer::TStatus::End);
    EXPECT_EQ(r.last.err, AVERROR_EOF);
    EXPECT_EQ(f.eof_reached, 1);
    EXPECT_EQ(f.loop, 0);

    const std::vector<std::int64_t>& video = r.times.at(0);
    ASSERT_EQ(video.size(), 50u * c.passes);
    // Pictures are stored in decoding order: the pass's earliest is its start.
    const auto passStart = [&](int p) {
      return *std::min_element(video.begin() + 50 * p, video.begin() + 50 * (p + 1));
    };
    const auto passEnd = [&](int p) {
      return *std::max_element(video.begin() + 50 * p, video.begin() + 50 * (p + 1)) + 40000;
    };
    EXPECT_EQ(passStart(0), c.offset);
    for (int p = 1; p < c.passes; ++p) {
      // Each pass follows the one before without a gap and without overlap,
      // by the span read (the longer of the two streams).
      EXPECT_GE(passStart(p), passEnd(p - 1));
      EXPECT_LE(passStart(p) - passEnd(p - 1), 100000);
      EXPECT_EQ(passStart(p) - passStart(p - 1), passStart(1) - passStart(0));
    }
    // The span of a pass is the longer stream's: the sound, from its priming
    // packet at -21.3 ms to 2 s.
    const std::int64_t span = c.passes > 1 ? passStart(1) - passStart(0) : 0;
    if (c.passes > 1) {
      EXPECT_NEAR(static_cast<double>(span), 2021333.0, 100.0);
    }
    // The sound goes round the same way, each pass after the one before.
    const std::vector<std::int64_t>& audio = r.times.at(1);
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));
    EXPECT_EQ(audio.front(), c.offset - 21333);
    EXPECT_NEAR(static_cast<double>(audio.back()), static_cast<double>(c.offset + (c.passes - 1) * span + 1984000), 100.0);
  }
}

TEST_F(DemuxerTest, AFileCutShortEndsEarlyWithTheTimeItGot) {
  const test::TTempDir dir;
  const std::string whole = test::MediaFile("four_seconds.mkv");
  // The first half of the file: the header still says 4 s.
  const std::string cut = dir / "cut.mkv";
  {
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  struct TCase {
    std::string file;
    bool early;
  };
  for (const TCase& c : {TCase{whole, false}, TCase{cut, true}}) {
    SCOPED_TRACE(c.file);
    test::TTestEngine e;
    ASSERT_EQ(Open(e, "", c.file), "");
    TInputFile& f = e.InFiles()[0];
    const TRead r = ReadAll(f);
    EXPECT_NE(r.last.status, TDemuxer::TStatus::Packet);
    const std::size_t pictures = r.times.count(0) ? r.times.at(0).size() : 0;
    const std::optional<std::string> text = f.EarlyEnd(0, r.last.err);
    if (!c.early) {
      EXPECT_EQ(pictures, 100u);
      EXPECT_FALSE(text) << *text;
      continue;
    }
    EXPECT_GT(pictures, 10u);
    EXPECT_LT(pictures, 100u);
    ASSERT_TRUE(text);
    // The time read is the end of the last picture read.
    const std::int64_t got = (static_cast<std::int64_t>(pictures)) * 40000;
    EXPECT_EQ(*text, "Input #0 ended early, after " + TimeText(got) + " of " + TimeText(f.ctx->duration) +
                         ": the file is cut short");
  }
}

}  // namespace
}  // namespace qv
