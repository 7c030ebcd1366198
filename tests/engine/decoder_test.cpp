// The decoder of one input stream, fed a real file's packets: the frames'
// times (a gap in the pictures, sound clocked by its samples), what the
// decoder holds back until it is drained, and the end it then announces.
#include "TranscodeTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;

// Collects what the decoder gives.
class TFrames final : public TDecoderOutput {
 public:
  struct TFrame {
    std::int64_t time, duration;
    int number;
    bool drained;  // came out of the drain
  };
  void Frame(TDecoder& dec, AVFrame* frame, std::int64_t time, std::int64_t duration, int) override {
    EXPECT_EQ(frame->nb_samples > 0, dec.st_type == AVMEDIA_TYPE_AUDIO);
    frames.push_back({time, duration, dec.frame_number, draining});
  }
  void End(TDecoder&, std::int64_t time) override { ends.push_back(time); }
  [[noreturn]] void Fail(const std::string& text) override { throw std::runtime_error(text); }

  std::vector<TFrame> frames;
  std::vector<std::int64_t> ends;
  bool draining = false;
};

class DecoderTest : public test::EngineTest {
 protected:
  // Decodes stream `stream` of path whole, then drains it.
  void DecodeAll(const std::string& path, int stream, TFrames& out) {
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(av::avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0) << path;
    AvInputContext ic(raw);
    ASSERT_GE(av::avformat_find_stream_info(ic.get(), nullptr), 0);
    const AVStream* st = ic->streams[stream];
    TDecoder dec;
    const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
    ASSERT_NE(codec, nullptr);
    dec.dec_ctx.reset(av::avcodec_alloc_context3(codec));
    ASSERT_GE(av::avcodec_parameters_to_context(dec.dec_ctx.get(), st->codecpar), 0);
    dec.dec_ctx->pkt_timebase = st->time_base;
    ASSERT_EQ(av::avcodec_open2(dec.dec_ctx.get(), codec, nullptr), 0);
    dec.TakeStream(st, 7, &out, false, 256);
    EXPECT_EQ(dec.Index(), 7);
    dec.pts = 0;
    dec.next_pts = 0;

    AvPacket pkt = NewPacket();
    while (av::av_read_frame(ic.get(), pkt.get()) >= 0) {
      if (pkt->stream_index == stream) {
        ASSERT_EQ(dec.Decode(pkt.get(), false), 0);
      }
      av::av_packet_unref(pkt.get());
    }
    // A drain that does not end the outputs (a join's next input), then the run's end.
    out.draining = true;
    ASSERT_EQ(dec.Decode(nullptr, false), 0);
    EXPECT_TRUE(out.ends.empty());
    ASSERT_EQ(dec.Decode(nullptr, true), 0);
  }
};

TEST_F(DecoderTest, PicturesAcrossAGapKeepTheirTimesAndTheDrainGivesTheRest) {
  // 25 fps with pictures 10 to 19 left out: a 400 ms hole after the tenth;
  // B-frames, so the decoder holds pictures back until it is drained.
  const std::string gap = test::MediaFile("picture_gap.mkv");
  TFrames out;
  DecodeAll(gap, 0, out);
  ASSERT_EQ(out.frames.size(), 40u);
  for (std::size_t i = 0; i < out.frames.size(); ++i) {
    const int n = static_cast<int>(i) + (i < 10 ? 0 : 10);
    EXPECT_EQ(out.frames[i].time, n * 40000) << i;
    EXPECT_GT(out.frames[i].duration, 0) << i;
    EXPECT_EQ(out.frames[i].number, static_cast<int>(i) + 1);
  }
  EXPECT_TRUE(out.frames.back().drained);
  EXPECT_FALSE(out.frames.front().drained);
  // The end, once, where the last picture ends.
  ASSERT_EQ(out.ends.size(), 1u);
  EXPECT_EQ(out.ends[0], 50 * 40000);
}

TEST_F(DecoderTest, SoundIsClockedByItsSamples) {
  TFrames out;
  DecodeAll(MediaFile("video_audio.mp4"), 1, out);
  ASSERT_GT(out.frames.size(), 50u);
  std::int64_t covered = 0;
  for (std::size_t i = 1; i < out.frames.size(); ++i) {
    // Each frame starts where the one before ended (to the microsecond).
    EXPECT_NEAR(out.frames[i].time, out.frames[i - 1].time + out.frames[i - 1].duration, 1) << i;
    covered += out.frames[i - 1].duration;
  }
  covered += out.frames.back().duration;
  EXPECT_NEAR(static_cast<double>(covered), 2.0e6, 50000);
  // Sound announces no end of its own: the encoders' drain ends it.
  EXPECT_TRUE(out.ends.empty());
}

}  // namespace
}  // namespace qv
