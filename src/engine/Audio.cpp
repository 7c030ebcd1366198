// The audio path: decoding sound, the audio hook, the volume, conversion of
// format, rate and channels through the resampler, keeping the output in step
// with the input clock, and cutting the samples into encoder frames.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

const char* SampleFmtName(AVSampleFormat fmt) {
  const char* name = av::av_get_sample_fmt_name(fmt);
  return name != nullptr ? name : "none";
}

// The volume rules on one run of samples of a packed format; false for a
// format without a rule.
template <typename T, typename Fn>
void Scale(std::uint8_t* data, std::size_t count, Fn fn) {
  T* s = reinterpret_cast<T*>(data);
  for (std::size_t i = 0; i < count; ++i) s[i] = fn(s[i]);
}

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

int TCustomFFmpeg::decode_audio(int ist_index, const AVPacket* pkt, bool& got_output) {
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  const AVCodecContext* dec = ist.dec_ctx.get();
  return decode_frames(ist, pkt, got_output, [&](AVFrame* frame) {
    if (frame->nb_samples < 1)
      FatalErrorFmt("the decoder \"%s\" return bad result.", dec->codec != nullptr ? dec->codec->name : "");
    // Frames may come out later than their packets: the frame's own time is
    // the input clock.
    if (frame->pts != kNoPts) ist.pts = ist.next_pts = av::av_rescale_q(frame->pts, ist.st->time_base, kTimeBaseQ);
    if (dec->sample_rate > 0) ist.next_pts += static_cast<std::int64_t>(AV_TIME_BASE) * frame->nb_samples / dec->sample_rate;

    if (FOnAudioHook || Faudio_volume != 256) {
      if (av::av_frame_make_writable(frame) < 0) FatalError("Out of memory in do_audio_out()");
    }
    if (FOnAudioHook) apply_audio_hook(ist, frame);
    if (Faudio_volume != 256) apply_volume(frame);
    // The frame says what it holds: a stage must not read the decoder, which
    // has moved on.
    if (frame->sample_rate <= 0) frame->sample_rate = dec->sample_rate;
    if (frame->ch_layout.nb_channels <= 0 && av::av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout) < 0)
      FatalError("Out of memory in do_audio_out()");

    feed_complex_graphs(ist_index, frame);
    wait_rate_emulation(ist);
    for (std::size_t i = 0; i < Foutput_streams.size(); ++i) {
      TOutputStream& ost = Foutput_streams[i];
      if (!ost.encoding_needed || !check_output_window(ist, ist_index, ost)) continue;
      hand_frame(ost, frame, ist.pts, av::av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, kTimeBaseQ),
                 0);
    }
  });
}

void TCustomFFmpeg::apply_audio_hook(TInputStream& ist, AVFrame* frame) {
  const AVCodecContext* dec = ist.dec_ctx.get();
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const int bps = av::av_get_bytes_per_sample(fmt);
  const int size = frame->nb_samples * channels * bps;
  if (!av::av_sample_fmt_is_planar(fmt)) {
    FOnAudioHook(*this, ist.pts, frame->data[0], size, dec->sample_rate, channels, fmt);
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
  FOnAudioHook(*this, ist.pts, packed.data(), size, dec->sample_rate, channels, av::av_get_packed_sample_fmt(fmt));
  walk(false);
}

void TCustomFFmpeg::apply_volume(AVFrame* frame) {
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av::av_sample_fmt_is_planar(fmt);
  const AVSampleFormat packed = av::av_get_packed_sample_fmt(fmt);
  // Decoders of this generation mostly deliver planar sound: the same rule
  // applies to every plane.
  const int planes = planar ? channels : 1;
  const std::size_t count = static_cast<std::size_t>(frame->nb_samples) * (planar ? 1 : channels);
  for (int p = 0; p < planes; ++p)
    if (!ScaleSamples(packed, frame->extended_data[p], count, Faudio_volume))
      FatalErrorFmt("Audio volume adjustment on sample format %s is not supported.", SampleFmtName(fmt));
}

}  // namespace qv
