// The encode chains on their own, with real frames and real encoders: a
// video chain fed pictures with a gap and a step back keeps the output's rate
// (-vsync: duplicates, drops, or the times as they come), on a node thread or
// inline; an audio chain fed sound with a gap and an overlap fills the gap
// with silence and cuts the overlap (-async), through the resampler path and
// through an -af graph alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/stages/AudioChain.h"
#include "engine/stages/VideoChain.h"

namespace qv {
namespace {

// Pictures of 25 per second; each input picture is one flat grey level, so
// an output picture says which input it came from.
constexpr int kSize = 16;
constexpr std::int64_t kTick = 40000;  // microseconds

struct THanded {
  std::vector<std::int64_t> pts;
  std::vector<int> level;  // the first byte of each packet
  std::vector<int> size;
  std::vector<std::uint8_t> bytes;
};

TChainLinks CollectingLinks(THanded& out) {
  TChainLinks links;
  links.mux = [&out](AVPacket* pkt) {
    out.pts.push_back(pkt->pts);
    out.level.push_back(pkt->size > 0 ? pkt->data[0] : -1);
    out.size.push_back(pkt->size);
    out.bytes.insert(out.bytes.end(), pkt->data, pkt->data + pkt->size);
  };
  links.fail = [](const std::string& text) { throw std::runtime_error(text); };
  return links;
}

AvFrame Picture(int level, std::int64_t time) {
  AvFrame f = NewFrame();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kSize;
  f->height = kSize;
  if (av::av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
  for (int p = 0; p < 3; ++p)
    std::memset(f->data[p], p == 0 ? level : 128, static_cast<std::size_t>(f->linesize[p]) * (p == 0 ? kSize : kSize / 2));
  f->pts = time;
  return f;
}

// A raw-picture encoder behind buffer -> buffersink, as set-up builds it.
std::shared_ptr<TVideoChain> MakeVideoChain(int syncMethod, THanded& out) {
  auto chain = std::make_shared<TVideoChain>();
  chain->enc_ctx.reset(av::avcodec_alloc_context3(av::avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO)));
  AVCodecContext* enc = chain->enc_ctx.get();
  enc->width = kSize;
  enc->height = kSize;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 25};
  if (av::avcodec_open2(enc, enc->codec, nullptr) < 0) throw std::runtime_error("no rawvideo encoder");

  chain->graph.reset(av::avfilter_graph_alloc());
  AVFilterGraph* graph = chain->graph.get();
  const std::string args = "video_size=16x16:pix_fmt=" + std::to_string(AV_PIX_FMT_YUV420P) +
                           ":time_base=1/1000000:pixel_aspect=1/1";
  if (av::avfilter_graph_create_filter(&chain->input_video_filter, av::avfilter_get_by_name("buffer"), "src",
                                       args.c_str(), nullptr, graph) < 0 ||
      av::avfilter_graph_create_filter(&chain->output_video_filter, av::avfilter_get_by_name("buffersink"), "out",
                                       nullptr, nullptr, graph) < 0 ||
      av::avfilter_link(chain->input_video_filter, 0, chain->output_video_filter, 0) < 0 ||
      av::avfilter_graph_config(graph, nullptr) < 0)
    throw std::runtime_error("no graph");

  TChainSettings s;
  s.mux_time_base = AVRational{1, 25};
  s.video_sync_method = syncMethod;
  s.ist_time_base = AVRational{1, 25};
  s.ist_avg_frame_rate = AVRational{25, 1};
  s.ist_start_time = 0;
  chain->Bind(std::move(s), CollectingLinks(out));
  return chain;
}

struct TVsyncCase {
  const char* name;
  int method;
  std::vector<std::int64_t> pts;
  std::vector<int> from;  // the input picture (in ticks) behind each output picture
  int dup, drop;
};
void PrintTo(const TVsyncCase& c, std::ostream* os) { *os << c.name; }

// Input pictures at these ticks: a gap after 2, a step back to 4 after 6.
const std::vector<int> kInputTicks{0, 1, 2, 5, 6, 4, 7};

class VideoChainTest : public test::EngineTest,
                       public ::testing::WithParamInterface<std::tuple<TVsyncCase, bool>> {};

TEST_P(VideoChainTest, AGapAndAStepBackKeepTheOutputRate) {
  const auto& [c, threads] = GetParam();
  THanded out;
  // A chain runs on its thread without any lock of the caller's.
  TScheduler sched;
  std::shared_ptr<TVideoChain> chain = MakeVideoChain(c.method, out);
  const int node = sched.AddNode(std::make_unique<TChainNode>(chain), 1, TQueueLimits{2, 1u << 20});
  {
    sched.Start(threads);
    for (const int t : kInputTicks) {
      AvFrame pic = Picture(10 * (t + 1), t * kTick);
      TStageItem item;
      item.frame = std::move(pic);
      item.time = t * kTick;
      ASSERT_TRUE(sched.Push(node, 0, std::move(item)));
    }
    TStageItem end;
    end.kind = TStageItem::TKind::End;
    end.time = 7 * kTick;
    ASSERT_TRUE(sched.Push(node, 0, std::move(end)));
    sched.FinishNode(node);
    sched.Finish();
  }
  std::vector<int> levels;
  for (const int t : c.from) levels.push_back(10 * (t + 1));
  EXPECT_EQ(out.pts, c.pts);
  EXPECT_EQ(out.level, levels);
  EXPECT_EQ(chain->report.frames, static_cast<int>(c.pts.size()));
  EXPECT_EQ(chain->report.dup, c.dup);
  EXPECT_EQ(chain->report.drop, c.drop);
  EXPECT_EQ(chain->report.payload_bytes, static_cast<std::int64_t>(c.pts.size()) * kSize * kSize * 3 / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Vsync, VideoChainTest,
    ::testing::Combine(
        ::testing::Values(
            // Constant rate: the gap is filled with copies of the picture after it, the step back dropped.
            TVsyncCase{"cfr", 1, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 5, 5, 5, 6, 7}, 2, 1},
            // Variable rate: the gap stays a gap, the step back is dropped.
            TVsyncCase{"vfr", 2, {0, 1, 2, 5, 6, 7}, {0, 1, 2, 5, 6, 7}, 0, 1},
            // Pass-through: every picture at its own time.
            TVsyncCase{"passthrough", 0, {0, 1, 2, 5, 6, 4, 7}, {0, 1, 2, 5, 6, 4, 7}, 0, 0}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Thread" : "_Inline");
    });

// 8 kHz mono 16-bit sound; each input frame holds one value.
constexpr int kRate = 8000;

AvFrame Sound(std::int16_t value, int samples) {
  AvFrame f = NewFrame();
  f->format = AV_SAMPLE_FMT_S16;
  f->sample_rate = kRate;
  f->nb_samples = samples;
  av::av_channel_layout_default(&f->ch_layout, 1);
  if (av::av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
  auto* s = reinterpret_cast<std::int16_t*>(f->data[0]);
  for (int i = 0; i < samples; ++i) s[i] = value;
  return f;
}

std::shared_ptr<TAudioChain> MakeAudioChain(bool filtered, THanded& out) {
  auto chain = std::make_shared<TAudioChain>();
  chain->enc_ctx.reset(av::avcodec_alloc_context3(av::avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE)));
  AVCodecContext* enc = chain->enc_ctx.get();
  enc->sample_fmt = AV_SAMPLE_FMT_S16;
  enc->sample_rate = kRate;
  av::av_channel_layout_default(&enc->ch_layout, 1);
  enc->time_base = AVRational{1, kRate};
  if (av::avcodec_open2(enc, enc->codec, nullptr) < 0) throw std::runtime_error("no PCM encoder");
  chain->resample_sample_fmt = AV_SAMPLE_FMT_S16;
  chain->resample_sample_rate = kRate;
  chain->resample_channels = 1;
  chain->fifo.reset(av::av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, 1, 1024));
  TChainSettings s;
  s.mux_time_base = AVRational{1, kRate};
  s.audio_sync_method = 1;
  s.audio_drift_threshold = 0.1f;
  if (filtered) {
    s.avfilter = "anull";
    std::string why;
    if (MakeAudioGraph(chain->agraph, s.avfilter, AV_SAMPLE_FMT_S16, kRate, enc->ch_layout,
                       "sample_fmts=s16:sample_rates=8000:channel_layouts=mono", why) < 0)
      throw std::runtime_error("no graph: " + why);
  }
  chain->Bind(std::move(s), CollectingLinks(out));
  return chain;
}

class AudioChainTest : public test::EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioChainTest, AGapBecomesSilenceAndAnOverlapIsCut) {
  THanded out;
  std::shared_ptr<TAudioChain> chain = MakeAudioChain(GetParam(), out);
  // 0.1 s at 0; 0.1 s at 0.3 s (0.2 s late); 0.3 s at 0.2 s (0.2 s early: its first 0.2 s overlap).
  chain->Push(Sound(1000, 800).get(), 0, 0);
  chain->Push(Sound(2000, 800).get(), 300000, 0);
  chain->Push(Sound(3000, 2400).get(), 200000, 0);
  chain->Drain();

  ASSERT_EQ(out.bytes.size() % 2, 0u);
  std::vector<std::int16_t> samples(out.bytes.size() / 2);
  std::memcpy(samples.data(), out.bytes.data(), out.bytes.size());
  // Runs of (value, count).
  std::vector<std::pair<int, int>> runs;
  for (const std::int16_t v : samples) {
    if (runs.empty() || runs.back().first != v) runs.emplace_back(v, 0);
    ++runs.back().second;
  }
  EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{1000, 800}, {0, 1600}, {2000, 800}, {3000, 800}}));
  // The packets follow one another without a hole in their times.
  std::int64_t at = 0;
  for (std::size_t i = 0; i < out.pts.size(); ++i) {
    EXPECT_EQ(out.pts[i], at) << "packet " << i;
    at += out.size[i] / 2;
  }
  EXPECT_EQ(chain->next_sample, 4000);
  EXPECT_EQ(chain->report.payload_bytes, 4000 * 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, AudioChainTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfGraph" : "Resampler"; });

}  // namespace
}  // namespace qv
