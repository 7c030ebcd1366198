#include "sync/MonoSound.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "engine/FFUtils.h"
#include "runtime/AvHandles.h"

namespace qv::sync {

bool TStopState::Check() {
  if (!Stopped && *Poll) Stopped = (*Poll)();
  return Stopped;
}

int StopInterrupt(void* opaque) noexcept {
  try {
    return static_cast<TStopState*>(opaque)->Check() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

namespace {

// Mono float at the wanted rate, from whatever the decoder gives; made again
// when the frames change format mid-stream.
class TToMono {
 public:
  explicit TToMono(int rate) : FRate(rate) {}
  bool Convert(const AVFrame* frame, std::vector<float>& out) {
    if (!FSwr || frame->format != FFormat || frame->sample_rate != FInRate ||
        av::av_channel_layout_compare(&frame->ch_layout, &FLayout) != 0) {
      Flush(out);
      if (!Setup(frame)) return false;
    }
    return Run(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples, out);
  }
  void Flush(std::vector<float>& out) {
    if (FSwr) Run(nullptr, 0, out);
  }
  ~TToMono() { av::av_channel_layout_uninit(&FLayout); }
  TToMono(const TToMono&) = delete;
  TToMono& operator=(const TToMono&) = delete;

 private:
  bool Setup(const AVFrame* frame) {
    FSwr.reset();
    av::av_channel_layout_uninit(&FLayout);
    if (av::av_channel_layout_copy(&FLayout, &frame->ch_layout) < 0) return false;
    FFormat = frame->format;
    FInRate = frame->sample_rate;
    AVChannelLayout mono{};
    av::av_channel_layout_default(&mono, 1);
    SwrContext* swr = nullptr;
    if (av::swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, FRate, &FLayout, static_cast<AVSampleFormat>(FFormat),
                                FInRate, 0, nullptr) < 0)
      return false;
    FSwr.reset(swr);
    return av::swr_init(FSwr.get()) >= 0;
  }
  bool Run(const std::uint8_t** in, int count, std::vector<float>& out) {
    const std::int64_t pending = av::swr_get_delay(FSwr.get(), FInRate) + count;
    const int room = static_cast<int>(pending * FRate / FInRate + 16);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int got = av::swr_convert(FSwr.get(), &dst, room, in, count);
    out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    return got >= 0;
  }

  int FRate;
  int FFormat = -1;
  int FInRate = 0;
  AVChannelLayout FLayout{};
  AvSwrContext FSwr;
};

}  // namespace

TMonoSound DecodeMonoSound(const std::string& file, int streamIndex, int sampleRate, const TStopPoll& stopped,
                           const TFractionEvent& progress) {
  TMonoSound sound;
  sound.SampleRate = sampleRate;
  TStopState stop{&stopped};
  auto fail = [&](const std::string& text) {
    sound.Samples.clear();
    sound.Stopped = stop.Stopped;
    sound.Error = stop.Stopped ? "Stopped." : text;
    return std::move(sound);
  };

  AvInputContext fmt(av::avformat_alloc_context());
  if (!fmt) throw std::bad_alloc();
  fmt->interrupt_callback.callback = &StopInterrupt;
  fmt->interrupt_callback.opaque = &stop;
  // The library frees the context when it cannot open the file.
  AVFormatContext* raw = fmt.release();
  int ret = av::avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
  fmt.reset(raw);
  if (ret < 0) return fail(ErrorText("Cannot open " + file, ret));
  if ((ret = av::avformat_find_stream_info(fmt.get(), nullptr)) < 0)
    return fail(ErrorText("Cannot read the streams of " + file, ret));

  if (streamIndex < 0) {
    for (unsigned i = 0; i < fmt->nb_streams && streamIndex < 0; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) streamIndex = static_cast<int>(i);
  }
  if (streamIndex < 0 || streamIndex >= static_cast<int>(fmt->nb_streams) ||
      fmt->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    sound.NoAudio = true;
    return fail(streamIndex < 0 ? file + " has no sound."
                                : file + ": stream #" + std::to_string(streamIndex) + " is not sound.");
  }
  sound.StreamIndex = streamIndex;
  // Skipped streams cost the demuxer no reading.
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != streamIndex) fmt->streams[i]->discard = AVDISCARD_ALL;
  AVStream* st = fmt->streams[streamIndex];  // borrowed

  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);  // borrowed
  if (!codec) return fail(file + ": no decoder for " + av::avcodec_get_name(st->codecpar->codec_id) + ".");
  AvCodecContext dec(av::avcodec_alloc_context3(codec));
  if (!dec) throw std::bad_alloc();
  if ((ret = av::avcodec_parameters_to_context(dec.get(), st->codecpar)) < 0 ||
      (ret = av::avcodec_open2(dec.get(), codec, nullptr)) < 0)
    return fail(ErrorText(file + ": cannot open the sound decoder", ret));
  dec->pkt_timebase = st->time_base;

  // Progress from the packets' times against the stream's (or file's) length.
  double length = 0;
  if (st->duration > 0)
    length = st->duration * av_q2d(st->time_base);
  else if (fmt->duration > 0)
    length = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  const double fileStart =
      fmt->start_time != AV_NOPTS_VALUE ? static_cast<double>(fmt->start_time) / AV_TIME_BASE : 0.0;
  double lastReported = -1;

  sound.Samples.reserve(length > 0 ? static_cast<std::size_t>(length * sampleRate) + 1024 : 1 << 20);
  TToMono toMono(sampleRate);
  AvPacket pkt = NewPacket();
  AvFrame frame = NewFrame();
  bool haveStart = false;
  bool draining = false;
  int sinceStopPoll = 0;
  for (;;) {
    if (!draining) {
      if (++sinceStopPoll >= 16) {
        sinceStopPoll = 0;
        if (stop.Check()) return fail("");
      }
      ret = av::av_read_frame(fmt.get(), pkt.get());
      if (ret < 0 && (stop.Stopped || (ret != AVERROR_EOF && sound.Samples.empty()))) {
        return fail(ErrorText("Cannot read " + file, ret));
      } else if (ret < 0) {
        // The end, or a damaged tail: what came before still measures.
        draining = true;
        av::avcodec_send_packet(dec.get(), nullptr);
      } else {
        if (pkt->stream_index == streamIndex) {
          if (progress && length > 0 && pkt->pts != AV_NOPTS_VALUE) {
            const double f = std::clamp((pkt->pts * av_q2d(st->time_base) - fileStart) / length, 0.0, 1.0);
            if (f - lastReported >= 0.01) {
              lastReported = f;
              progress(f);
            }
          }
          // A damaged packet is skipped: the sound around it still measures.
          av::avcodec_send_packet(dec.get(), pkt.get());
        }
        av::av_packet_unref(pkt.get());
      }
    }
    while ((ret = av::avcodec_receive_frame(dec.get(), frame.get())) == 0) {
      if (!haveStart) {
        const std::int64_t ts =
            frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (ts != AV_NOPTS_VALUE) sound.Start = ts * av_q2d(st->time_base) - fileStart;
        haveStart = true;
      }
      if (!toMono.Convert(frame.get(), sound.Samples)) return fail(file + ": cannot convert the sound.");
      av::av_frame_unref(frame.get());
    }
    if (ret == AVERROR_EOF) break;
    if (ret != AVERROR(EAGAIN)) return fail(ErrorText(file + ": cannot decode the sound", ret));
  }
  toMono.Flush(sound.Samples);
  if (progress) progress(1.0);
  return sound;
}

}  // namespace qv::sync
