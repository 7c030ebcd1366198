// The audio path: conversion of format, rate and channels through the resampler, keeping the output in step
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

// Plane pointers of `samples` samples laid out in one buffer.
void LayPlanes(std::uint8_t* buf, int samples, int channels, AVSampleFormat fmt, std::vector<std::uint8_t*>& planes) {
  const int bps = av::av_get_bytes_per_sample(fmt);
  if (av::av_sample_fmt_is_planar(fmt)) {
    planes.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
      planes[static_cast<std::size_t>(c)] = buf + static_cast<std::size_t>(c) * samples * bps;
  } else {
    planes.assign(1, buf);
  }
}

}  // namespace

void TCustomFFmpeg::do_audio_out(TOutputStream& ost, const AVFrame* frame, const TInputStream& ist,
                                 std::int64_t time) {
  if (ost.coder->agraph.graph) return filter_audio(ost, frame, ist, time);
  TEncoderChain& chain = *ost.coder;
  AVCodecContext* enc = chain.enc_ctx.get();
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  const AVSampleFormat ifmt = static_cast<AVSampleFormat>(frame->format);
  const AVSampleFormat ofmt = enc->sample_fmt;
  const int isize = av::av_get_bytes_per_sample(ifmt);
  const int osize = av::av_get_bytes_per_sample(ofmt);
  const int ich = frame->ch_layout.nb_channels;
  const int och = enc->ch_layout.nb_channels;
  const int irate = frame->sample_rate;
  const int orate = enc->sample_rate;

  // The input: plane pointers and a sample count.
  const int inPlaneCount = av::av_sample_fmt_is_planar(ifmt) ? ich : 1;
  std::vector<std::uint8_t*> in(frame->extended_data, frame->extended_data + inPlaneCount);
  int nIn = frame->nb_samples;

  // The resampler.
  if (och != ich || ofmt != ifmt || orate != irate) chain.audio_resample = 1;
  const bool changed =
      ifmt != chain.resample_sample_fmt || ich != chain.resample_channels || irate != chain.resample_sample_rate;
  if ((chain.audio_resample && !chain.swr) || changed || (ost.audio_channels_mapped > 0 && !chain.swr)) {
    if (changed) {
      FFLogger().LogFmt(this, TLogLevel::llInfo,
                        "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                        ist.file_index, ist.st_index, chain.resample_sample_rate,
                        SampleFmtName(chain.resample_sample_fmt), chain.resample_channels, irate, SampleFmtName(ifmt),
                        ich);
      chain.resample_sample_fmt = ifmt;
      chain.resample_channels = ich;
      chain.resample_sample_rate = irate;
      chain.swr.reset();
    }
    if (Faudio_sync_method <= 1 && ost.audio_channels_mapped == 0 && ifmt == ofmt && ich == och && irate == orate) {
      chain.audio_resample = 0;
    } else {
      SwrContext* s = nullptr;
      if (av::swr_alloc_set_opts2(&s, &enc->ch_layout, ofmt, orate, const_cast<AVChannelLayout*>(&frame->ch_layout), ifmt, irate, 0, nullptr) >= 0) {
        chain.swr.reset(s);
        if (ost.audio_channels_mapped > 0) {
          av::swr_set_channel_mapping(s, ost.audio_channels_map.data());
          av::av_opt_set_int(s, "uch", ost.audio_channels_mapped, 0);
        }
        av::av_opt_set_double(s, "rmvol", static_cast<double>(ost.rematrix_volume), 0);
        if (Faudio_sync_method > 1) av::av_opt_set_int(s, "flags", SWR_FLAG_RESAMPLE, 0);
        if (av::swr_init(s) < 0) {
          FFLogger().Log(this, TLogLevel::llFatal, "swr_init() failed");
          chain.swr.reset();
        }
      }
      if (!chain.swr)
        FatalErrorFmt("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", ich, irate, och, orate);
      chain.audio_resample = 1;
    }
  }
  assert(chain.audio_resample || ifmt == ofmt);

  // Keeping in step with the input clock.
  const double syncSeconds = static_cast<double>(sync_clock(ost, time) - of.start_time) / AV_TIME_BASE;
  const int fifoSamples = chain.fifo ? av::av_audio_fifo_size(chain.fifo.get()) : 0;
  if (Faudio_sync_method == 0) {
    chain.next_sample = std::llrint(syncSeconds * orate) - fifoSamples;
  } else {
    const double delta = syncSeconds * orate - static_cast<double>(chain.next_sample) - fifoSamples;
    // In input samples; a jump of hours holds more than an int.
    std::int64_t idelta = static_cast<std::int64_t>(std::clamp(delta * irate / orate, -1e15, 1e15));
    if (std::fabs(delta) > 50) {
      if (ost.audio_start || std::fabs(delta) > static_cast<double>(Faudio_drift_threshold) * orate) {
        if (idelta < 0) {
          const int drop = static_cast<int>(std::min<std::int64_t>(-idelta, nIn));
          for (std::uint8_t*& p : in) p += static_cast<std::size_t>(drop) * isize * (inPlaneCount == 1 ? ich : 1);
          nIn -= drop;
          FFLogger().LogFmt(this, TLogLevel::llVerbose, "discarding %d audio samples", drop);
          if (nIn <= 0) return;
          ost.audio_start = 0;
        } else {
          // At most a minute of silence at once, as a picture is copied for
          // at most a minute: the rest of a jump stays a gap in the times
          // (the clock moves past it), not gigabytes of nothing.
          const std::int64_t cap = static_cast<std::int64_t>(irate) * 60;
          if (idelta > cap) {
            FFLogger().LogFmt(this, TLogLevel::llWarning, "adding %lld audio samples of silence, limited to %lld",
                              static_cast<long long>(idelta), static_cast<long long>(cap));
            chain.next_sample += av::av_rescale(idelta - cap, orate, irate);
            idelta = cap;
          }
          const int total = static_cast<int>(idelta) + nIn;
          const std::size_t bytes = static_cast<std::size_t>(total) * isize * ich;
          void* grown = av::av_realloc(chain.audio_pad.get(), bytes);
          if (grown == nullptr) FatalError("Out of memory in do_audio_out()");
          static_cast<void>(chain.audio_pad.release());
          chain.audio_pad.reset(static_cast<std::uint8_t*>(grown));
          ost.audio_start = 0;
          std::vector<std::uint8_t*> tmp;
          LayPlanes(chain.audio_pad.get(), total, ich, ifmt, tmp);
          av::av_samples_set_silence(tmp.data(), 0, static_cast<int>(idelta), ich, ifmt);
          const std::size_t lead = static_cast<std::size_t>(idelta) * isize * (inPlaneCount == 1 ? ich : 1);
          const std::size_t run = static_cast<std::size_t>(nIn) * isize * (inPlaneCount == 1 ? ich : 1);
          for (std::size_t p = 0; p < tmp.size(); ++p) std::memcpy(tmp[p] + lead, in[p], run);
          in = tmp;
          nIn = total;
          FFLogger().LogFmt(this, TLogLevel::llVerbose, "adding %d audio samples of silence", static_cast<int>(idelta));
        }
      } else if (Faudio_sync_method > 1) {
        const int comp = std::clamp(static_cast<int>(delta), -Faudio_sync_method, Faudio_sync_method);
        FFLogger().LogFmt(this, TLogLevel::llVerbose, "compensating audio timestamp drift:%f compensation:%d in:%d",
                          delta, comp, orate);
        assert(chain.swr);
        if (chain.swr) av::swr_set_compensation(chain.swr.get(), comp, orate);
      }
    }
  }

  // Work buffer: at least twice the converted input plus 10000 samples.
  std::int64_t a = nIn;
  a = (a * orate + irate) / irate;
  a = 2 * a + 10000;
  a = std::max<std::int64_t>(a, enc->frame_size);
  const std::int64_t audioBufSize = a * osize * och;
  if (audioBufSize > INT_MAX) FatalError("Buffer sizes too large in do_audio_out()");
  {
    std::uint8_t* p = chain.audio_buf.release();
    av::av_fast_malloc(&p, &chain.audio_buf_size, static_cast<std::size_t>(audioBufSize));
    chain.audio_buf.reset(p);
    if (!chain.audio_buf) FatalError("Out of memory in do_audio_out()");
  }

  int nOut = nIn;
  std::vector<std::uint8_t*> out = in;
  if (chain.audio_resample || ost.audio_channels_mapped > 0) {
    LayPlanes(chain.audio_buf.get(), static_cast<int>(a), och, ofmt, out);
    nOut = Unlocked([&] {
      return av::swr_convert(chain.swr.get(), out.data(), static_cast<int>(a),
                             const_cast<const std::uint8_t**>(in.data()), nIn);
    });
    if (nOut < 0) FatalError("swr_convert failed");
  }
  if (nOut > 0 && av::av_audio_fifo_write(chain.fifo.get(), reinterpret_cast<void**>(out.data()), nOut) < nOut)
    FatalError("av_fifo_realloc2() failed");
  encode_audio_fifo(ost);
}

void TCustomFFmpeg::encode_audio_fifo(TOutputStream& ost) {
  TEncoderChain& chain = *ost.coder;
  AVCodecContext* enc = chain.enc_ctx.get();
  AVAudioFifo* fifo = chain.fifo.get();
  // Sample-by-sample codecs take whatever there is.
  const bool whole = enc->frame_size <= 1;
  for (;;) {
    const int held = av::av_audio_fifo_size(fifo);
    const int n = whole ? held : enc->frame_size;
    if (held <= 0 || held < n) break;
    AvFrame frame = NewFrame();
    frame->nb_samples = n;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    if (av::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
        av::av_frame_get_buffer(frame.get(), 0) < 0)
      FatalError("Audio encoding failed");
    av::av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->extended_data), n);
    frame->pts = chain.next_sample;
    chain.next_sample += n;
    if (Unlocked([&] { return av::avcodec_send_frame(enc, frame.get()); }) < 0) FatalError("Audio encoding failed");
    receive_packets(ost, enc, "Audio encoding failed");
  }
}

}  // namespace qv
