// The decoder of one input stream: the send/receive loop, the frames' times
// (pictures by their best-effort time and duration, sound by its samples),
// the sound's hook and -vol scaling, subtitles.
#include "engine/stages/Decoder.h"

#include <cstring>
#include <vector>

#include "runtime/Format.h"

namespace qv {

namespace {

template <typename T, typename Fn>
void Scale(std::uint8_t* data, std::size_t count, Fn fn) {
  T* s = reinterpret_cast<T*>(data);
  for (std::size_t i = 0; i < count; ++i) s[i] = fn(s[i]);
}

// The volume rules on one run of samples of a packed format; false for a
// format without a rule.
bool ScaleSamples(AVSampleFormat packed, std::uint8_t* data, std::size_t count, int v) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      Scale<std::uint8_t>(data, count, [v](std::uint8_t s) {
        const int r = (((s - 128) * v + 128) >> 8) + 128;
        return static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
      });
      return true;
    case AV_SAMPLE_FMT_S16:
      Scale<std::int16_t>(data, count, [v](std::int16_t s) {
        const int r = (s * v + 128) >> 8;
        return static_cast<std::int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
      });
      return true;
    case AV_SAMPLE_FMT_S32:
      Scale<std::int32_t>(data, count, [v](std::int32_t s) {
        const std::int64_t r = (static_cast<std::int64_t>(s) * v + 128) >> 8;
        return static_cast<std::int32_t>(r < INT32_MIN ? INT32_MIN : r > INT32_MAX ? INT32_MAX : r);
      });
      return true;
    case AV_SAMPLE_FMT_FLT: {
      const float f = static_cast<float>(v) / 256.0f;
      Scale<float>(data, count, [f](float s) { return s * f; });
      return true;
    }
    case AV_SAMPLE_FMT_DBL: {
      const double f = static_cast<double>(v) / 256.0;
      Scale<double>(data, count, [f](double s) { return s * f; });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void TDecoder::TakeStream(const AVStream* st, int index, TDecoderOutput* output, bool sameQuant, int volume) {
  st_index = st->index;
  st_type = st->codecpar->codec_type;
  st_time_base = st->time_base;
  st_avg_frame_rate = st->avg_frame_rate;
  st_r_frame_rate = st->r_frame_rate;
  st_sample_aspect_ratio = st->sample_aspect_ratio;
  st_start_time = st->start_time;
  FIndex = index;
  FOutput = output;
  FSameQuant = sameQuant;
  FVolume = volume;
}

TFormatConverter& TDecoder::HookConverter() {
  if (!FHookConverter) FHookConverter = std::make_unique<TFormatConverter>();
  return *FHookConverter;
}

int TDecoder::Decode(const AVPacket* pkt, bool end) {
  // A packet goes to the decoder whole; draining repeats while frames come out.
  bool got_output = false;
  do {
    pts = next_pts;
    got_output = false;
    int ret;
    switch (st_type) {
      case AVMEDIA_TYPE_VIDEO: ret = DecodeVideo(pkt, end, got_output); break;
      case AVMEDIA_TYPE_AUDIO: ret = DecodeAudio(pkt, got_output); break;
      case AVMEDIA_TYPE_SUBTITLE: ret = DecodeSubtitle(pkt, got_output); break;
      default: return -1;
    }
    if (ret < 0) return ret;
  } while (pkt == nullptr && got_output);
  return 0;
}

int TDecoder::DecodeFrames(const AVPacket* pkt, bool& got_output, TFunctionRef<void(AVFrame*)> use) {
  AVCodecContext* dec = dec_ctx.get();
  got_output = false;
  if (!decoded_frame) decoded_frame = NewFrame();
  int ret = av::avcodec_send_packet(dec, pkt);
  if (ret == AVERROR_EOF && pkt == nullptr) ret = 0;  // already draining
  if (ret < 0) return ret;
  for (bool first = true;; first = false) {
    AVFrame* frame = decoded_frame.get();
    av::av_frame_unref(frame);
    ret = av::avcodec_receive_frame(dec, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    got_output = true;
    // Further frames of one packet follow on from the one before.
    if (!first) pts = next_pts;
    use(frame);
  }
}

int TDecoder::DecodeVideo(const AVPacket* pkt, bool end, bool& got_output) {
  // Duration of one picture when the picture does not say: the stream's rate
  // (decoder contexts carry no time base in this library generation).
  const AVRational rate = st_avg_frame_rate.num != 0 ? st_avg_frame_rate : st_r_frame_rate;
  const std::int64_t rateDuration =
      rate.num != 0 && rate.den != 0 ? av::av_rescale_q(1, AVRational{rate.den, rate.num}, kTimeBaseQ) : 0;

  // The decoder takes packets whole and hands out pictures on its own time;
  // the packet's times are carried by the pictures.
  const int ret = DecodeFrames(pkt, got_output, [&](AVFrame* frame) {
    const int quality = FSameQuant ? frame->quality : 0;
    const std::int64_t d =
        frame->pkt_duration > 0 ? av::av_rescale_q(frame->pkt_duration, st_time_base, kTimeBaseQ) : rateDuration;
    if (frame->best_effort_timestamp != kNoPts)
      next_pts = pts = av::av_rescale_q(frame->best_effort_timestamp, st_time_base, kTimeBaseQ);
    next_pts += d;
    ++frame_number;
    FOutput->Picture(*this, frame);
    FOutput->Frame(*this, frame, pts, d, quality);
  });
  if (ret < 0) return ret;
  if (pkt == nullptr && !got_output && end) FOutput->End(*this, pts);
  return 0;
}

int TDecoder::DecodeAudio(const AVPacket* pkt, bool& got_output) {
  const AVCodecContext* dec = dec_ctx.get();
  return DecodeFrames(pkt, got_output, [&](AVFrame* frame) {
    if (frame->nb_samples < 1)
      FOutput->Fail(Format("the decoder \"%s\" return bad result.", dec->codec != nullptr ? dec->codec->name : ""));
    // Frames may come out later than their packets: the frame's own time is
    // the input clock.
    if (frame->pts != kNoPts) pts = next_pts = av::av_rescale_q(frame->pts, st_time_base, kTimeBaseQ);
    if (dec->sample_rate > 0) next_pts += static_cast<std::int64_t>(AV_TIME_BASE) * frame->nb_samples / dec->sample_rate;

    const bool hook = FOutput->HasSoundHook();
    if (hook || FVolume != 256) {
      if (av::av_frame_make_writable(frame) < 0) FOutput->Fail("Out of memory in do_audio_out()");
    }
    if (hook) SoundHook(frame);
    if (FVolume != 256) ScaleVolume(frame);
    // The frame says what it holds: a stage must not read the decoder, which
    // has moved on.
    if (frame->sample_rate <= 0) frame->sample_rate = dec->sample_rate;
    if (frame->ch_layout.nb_channels <= 0 && av::av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout) < 0)
      FOutput->Fail("Out of memory in do_audio_out()");
    FOutput->Frame(*this, frame, pts,
                   av::av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, kTimeBaseQ), 0);
  });
}

int TDecoder::DecodeSubtitle(const AVPacket* pkt, bool& got_output) {
  got_output = false;
  if (pkt == nullptr) return 0;  // subtitle decoders hold nothing back
  AVSubtitle sub{};
  int got = 0;
  const int ret = av::avcodec_decode_subtitle2(dec_ctx.get(), &sub, &got, const_cast<AVPacket*>(pkt));
  if (ret < 0 || !got) return ret;
  got_output = true;
  AvSubtitle holder(new AVSubtitle(sub));
  FOutput->Subtitle(*this, *holder, pkt->pts);
  return ret;
}

void TDecoder::SoundHook(AVFrame* frame) {
  const AVCodecContext* dec = dec_ctx.get();
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const int bps = av::av_get_bytes_per_sample(fmt);
  const int size = frame->nb_samples * channels * bps;
  if (!av::av_sample_fmt_is_planar(fmt)) {
    FOutput->Sound(*this, frame->data[0], size, dec->sample_rate, channels, fmt);
    return;
  }
  // The handler sees interleaved samples; its changes go back into the planes.
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(size));
  const auto walk = [&](bool toPacked) {
    for (int s = 0; s < frame->nb_samples; ++s)
      for (int c = 0; c < channels; ++c) {
        std::uint8_t* plane = frame->extended_data[c] + static_cast<std::size_t>(s) * bps;
        std::uint8_t* inter = packed.data() + (static_cast<std::size_t>(s) * channels + c) * bps;
        if (toPacked)
          std::memcpy(inter, plane, static_cast<std::size_t>(bps));
        else
          std::memcpy(plane, inter, static_cast<std::size_t>(bps));
      }
  };
  walk(true);
  FOutput->Sound(*this, packed.data(), size, dec->sample_rate, channels, av::av_get_packed_sample_fmt(fmt));
  walk(false);
}

void TDecoder::ScaleVolume(AVFrame* frame) {
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av::av_sample_fmt_is_planar(fmt);
  const AVSampleFormat packed = av::av_get_packed_sample_fmt(fmt);
  // Decoders of this generation mostly deliver planar sound: the same rule
  // applies to every plane.
  const int planes = planar ? channels : 1;
  const std::size_t count = static_cast<std::size_t>(frame->nb_samples) * (planar ? 1 : channels);
  for (int p = 0; p < planes; ++p)
    if (!ScaleSamples(packed, frame->extended_data[p], count, FVolume))
      FOutput->Fail(Format("Audio volume adjustment on sample format %s is not supported.", SampleFmtName(fmt)));
}

}  // namespace qv
