/*
 * Turns each decoded audio frame into encoder frames for one output stream, by one of two routes.
 * Push sends frames through the filter graph when one is set, else through the direct resampler in
 * Resample. Both routes match the samples to the input clock by adding silence or dropping
 * samples, then write them into the FIFO. EncodeFifo cuts the FIFO into encoder-sized frames
 * stamped from next_sample and sends them. Drain ends the graph, sends the FIFO's remainder as a
 * last frame and flushes the encoder; EncodedSeconds reports next_sample in seconds.
 */
#include "engine/stages/AudioChain.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/Format.h"

namespace qv {

namespace {

// Plane pointers of `samples` samples laid out in one buffer.
void LayPlanes(std::uint8_t* buf, int samples, int channels, AVSampleFormat fmt, std::vector<std::uint8_t*>& planes) {
  // Planar formats get one pointer per channel, each `samples * bps` bytes apart; packed formats
  // get one pointer for all channels. Example: planar float, 2 channels, 1024 samples: the planes
  // start at buf and buf + 4096.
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

// The third argument is ignored; once a graph exists, every frame goes through Filter.
void TAudioChain::Push(const AVFrame* frame, std::int64_t time, int) {
  if (agraph.graph)
    Filter(frame, time);
  else
    Resample(frame, time);
}

void TAudioChain::Resample(const AVFrame* frame, std::int64_t time) {
  const TChainSettings& s = FSettings;
  AVCodecContext* enc = enc_ctx.get();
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
  if (och != ich || ofmt != ifmt || orate != irate) audio_resample = 1;
  // audio_resample stays set once input and encoder differ. changed compares against the last
  // input format seen, so a frame whose format differs drops the old resampler and a new one is
  // built.
  const bool changed = ifmt != resample_sample_fmt || ich != resample_channels || irate != resample_sample_rate;
  // A resampler is built when one is needed but missing, when the input format changed, or when a
  // channel map needs one even between equal formats.
  if ((audio_resample && !FSwr) || changed || (s.audio_channels_mapped > 0 && !FSwr)) {
    if (changed) {
      Log(TLogLevel::llInfo, Format("Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                                    s.ist_file_index, s.ist_stream_index, resample_sample_rate,
                                    SampleFmtName(resample_sample_fmt), resample_channels, irate, SampleFmtName(ifmt),
                                    ich));
      resample_sample_fmt = ifmt;
      resample_channels = ich;
      resample_sample_rate = irate;
      FSwr.reset();
    }
    // Without drift compensation, without a channel map and with equal formats, samples pass
    // through untouched.
    if (s.audio_sync_method <= 1 && s.audio_channels_mapped == 0 && ifmt == ofmt && ich == och && irate == orate) {
      audio_resample = 0;
    } else {
      SwrContext* swr = nullptr;
      if (av::swr_alloc_set_opts2(&swr, &enc->ch_layout, ofmt, orate, const_cast<AVChannelLayout*>(&frame->ch_layout),
                                  ifmt, irate, 0, nullptr) >= 0) {
        FSwr.reset(swr);
        if (s.audio_channels_mapped > 0) {
          av::swr_set_channel_mapping(swr, s.audio_channels_map.data());
          av::av_opt_set_int(swr, "uch", s.audio_channels_mapped, 0);
        }
        av::av_opt_set_double(swr, "rmvol", static_cast<double>(s.rematrix_volume), 0);
        // Sync methods above 1 force resampling, so that swr_set_compensation below can stretch or
        // squeeze the stream.
        if (s.audio_sync_method > 1) av::av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
        if (av::swr_init(swr) < 0) {
          Log(TLogLevel::llFatal, "swr_init() failed");
          FSwr.reset();
        }
      }
      // A failed allocation or a failed swr_init both end here, reporting the channel and rate
      // pair.
      if (!FSwr) Fail(Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", ich, irate, och, orate));
      audio_resample = 1;
    }
  }
  assert(audio_resample || ifmt == ofmt);

  // Keeping in step with the input clock.
  const double syncSeconds = static_cast<double>(SyncClock(time) - s.file_start_time) / AV_TIME_BASE;
  const int fifoSamples = fifo ? av::av_audio_fifo_size(fifo.get()) : 0;
  // Method 0 never adds or drops samples: the encoder clock is reset to the input clock minus what
  // the FIFO still holds.
  if (s.audio_sync_method == 0) {
    next_sample = std::llrint(syncSeconds * orate) - fifoSamples;
  } else {
    // delta is how many output samples the input clock is ahead of (positive) or behind (negative)
    // the encoder clock once the FIFO is encoded. Example: 2.0 s at 48000 Hz, next_sample 95000
    // and 1000 samples queued give 96000 - 95000 - 1000 = 0.
    const double delta = syncSeconds * orate - static_cast<double>(next_sample) - fifoSamples;
    // In input samples; a jump of hours holds more than an int.
    std::int64_t idelta = static_cast<std::int64_t>(std::clamp(delta * irate / orate, -1e15, 1e15));
    // Gaps of 50 samples or fewer are ignored. A hard correction happens only at the stream's
    // start or when the drift exceeds audio_drift_threshold seconds; smaller drift under a method
    // above 1 goes to the resampler instead.
    if (std::fabs(delta) > 50) {
      if (FAudioStart || std::fabs(delta) > static_cast<double>(s.audio_drift_threshold) * orate) {
        if (idelta < 0) {
          // Samples are cut from the front by moving each plane pointer; for packed audio one
          // sample step covers all ich channels. When the whole frame goes, FAudioStart stays set.
          const int drop = static_cast<int>(std::min<std::int64_t>(-idelta, nIn));
          for (std::uint8_t*& p : in) p += static_cast<std::size_t>(drop) * isize * (inPlaneCount == 1 ? ich : 1);
          nIn -= drop;
          Log(TLogLevel::llVerbose, Format("discarding %d audio samples", drop));
          if (nIn <= 0) return;
          FAudioStart = false;
        } else {
          // At most a minute of silence at once, as a picture is copied for
          // at most a minute: the rest of a jump stays a gap in the times
          // (the clock moves past it), not gigabytes of nothing.
          const std::int64_t cap = static_cast<std::int64_t>(irate) * 60;
          // Example: at 48000 Hz the cap is 2,880,000 samples. A jump of 3,000,000 adds only the
          // cap as silence, and the other 120,000, rescaled to the output rate, go straight onto
          // next_sample.
          if (idelta > cap) {
            Log(TLogLevel::llWarning, Format("adding %lld audio samples of silence, limited to %lld",
                                             static_cast<long long>(idelta), static_cast<long long>(cap)));
            next_sample += av::av_rescale(idelta - cap, orate, irate);
            idelta = cap;
          }
          // The pad buffer holds idelta silent samples followed by the frame's nIn samples, in the
          // input format; total * isize * ich bytes fits both planar and packed layouts.
          const int total = static_cast<int>(idelta) + nIn;
          const std::size_t bytes = static_cast<std::size_t>(total) * isize * ich;
          void* grown = av::av_realloc(FAudioPad.get(), bytes);
          if (grown == nullptr) Fail("Out of memory in do_audio_out()");
          // av_realloc now owns the old block, so the handle gives it up without freeing it and
          // then takes the grown one.
          static_cast<void>(FAudioPad.release());
          FAudioPad.reset(static_cast<std::uint8_t*>(grown));
          FAudioStart = false;
          std::vector<std::uint8_t*> tmp;
          LayPlanes(FAudioPad.get(), total, ich, ifmt, tmp);
          av::av_samples_set_silence(tmp.data(), 0, static_cast<int>(idelta), ich, ifmt);
          const std::size_t lead = static_cast<std::size_t>(idelta) * isize * (inPlaneCount == 1 ? ich : 1);
          const std::size_t run = static_cast<std::size_t>(nIn) * isize * (inPlaneCount == 1 ? ich : 1);
          // Each plane's input samples are copied in after its silent lead.
          for (std::size_t p = 0; p < tmp.size(); ++p) std::memcpy(tmp[p] + lead, in[p], run);
          in = tmp;
          nIn = total;
          Log(TLogLevel::llVerbose, Format("adding %d audio samples of silence", static_cast<int>(idelta)));
        }
      } else if (s.audio_sync_method > 1) {
        // The correction is clamped to audio_sync_method samples, spread over orate samples.
        // Example: delta 300 with method 100 gives 100 samples over one second.
        const int comp = std::clamp(static_cast<int>(delta), -s.audio_sync_method, s.audio_sync_method);
        Log(TLogLevel::llVerbose,
            Format("compensating audio timestamp drift:%f compensation:%d in:%d", delta, comp, orate));
        assert(FSwr);
        if (FSwr) av::swr_set_compensation(FSwr.get(), comp, orate);
      }
    }
  }

  // Work buffer: at least twice the converted input plus 10000 samples.
  std::int64_t a = nIn;
  // The input count is rescaled to the output rate, then doubled and given 10000 samples of
  // headroom, and never made smaller than one encoder frame. Example: 1024 samples from 44100 to
  // 48000 Hz: (49,152,000 + 44100) / 44100 = 1115, then 2 * 1115 + 10000 = 12230.
  a = (a * orate + irate) / irate;
  a = 2 * a + 10000;
  a = std::max<std::int64_t>(a, enc->frame_size);
  const std::int64_t audioBufSize = a * osize * och;
  if (audioBufSize > INT_MAX) Fail("Buffer sizes too large in do_audio_out()");
  {
    // av_fast_malloc may free and replace the block, so the handle lets go of it for the call and
    // takes back what it returns. FAudioBufSize keeps the capacity, so the buffer is reallocated
    // only when it must grow.
    std::uint8_t* p = FAudioBuf.release();
    av::av_fast_malloc(&p, &FAudioBufSize, static_cast<std::size_t>(audioBufSize));
    FAudioBuf.reset(p);
    if (!FAudioBuf) Fail("Out of memory in do_audio_out()");
  }

  // Without conversion the input planes go straight into the FIFO. swr_convert writes at most a
  // samples and may return fewer, keeping the rest inside the resampler.
  int nOut = nIn;
  std::vector<std::uint8_t*> out = in;
  if (audio_resample || s.audio_channels_mapped > 0) {
    LayPlanes(FAudioBuf.get(), static_cast<int>(a), och, ofmt, out);
    nOut = av::swr_convert(FSwr.get(), out.data(), static_cast<int>(a), const_cast<const std::uint8_t**>(in.data()),
                           nIn);
    if (nOut < 0) Fail("swr_convert failed");
  }
  // A conversion that gives no samples writes nothing and only runs the encoder loop.
  if (nOut > 0 && av::av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(out.data()), nOut) < nOut)
    Fail("av_fifo_realloc2() failed");
  EncodeFifo();
}

void TAudioChain::Filter(const AVFrame* frame, std::int64_t time) {
  const TChainSettings& s = FSettings;
  TAudioGraph& ag = agraph;
  AVCodecContext* enc = enc_ctx.get();
  AvFrame in = NewFrame();
  if (av::av_frame_ref(in.get(), frame) < 0) Fail("Out of memory in do_audio_out()");
  NamedLayout(in->ch_layout);
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(in->format);
  const int rate = in->sample_rate;
  // The graph is rebuilt when it has ended or when the format, rate or layout text differs from
  // what it was built for. A live graph that has already taken input is ended first, so its tail
  // is encoded.
  if (ag.ended || fmt != ag.format || rate != ag.sample_rate || LayoutText(in->ch_layout) != ag.layout) {
    if (!ag.ended && ag.next_in != kNoPts) {
      Log(TLogLevel::llInfo, Format("Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                                    s.ist_file_index, s.ist_stream_index, ag.sample_rate, SampleFmtName(ag.format),
                                    ag.channels, rate, SampleFmtName(fmt), in->ch_layout.nb_channels));
      EndGraph();
    }
    // The graph's sample count carries over a rebuild, rescaled to the new rate. Example: 44100
    // samples at 44100 Hz become 48000 at 48000 Hz.
    if (ag.next_in != kNoPts && ag.sample_rate > 0 && rate != ag.sample_rate)
      ag.next_in = av::av_rescale(ag.next_in, rate, ag.sample_rate);
    // The encoder is open: the graph gives exactly what it takes.
    const std::string fixed = Format("sample_fmts=%s:sample_rates=%d:channel_layouts=%s", SampleFmtName(enc->sample_fmt),
                                     enc->sample_rate, LayoutText(enc->ch_layout).c_str());
    std::string why;
    // The sink is fixed to the encoder's format, rate and layout, so the graph's frames go into
    // the FIFO unchanged.
    if (const int err = MakeAudioGraph(ag, s.avfilter, fmt, rate, in->ch_layout, fixed, why); err < 0)
      Fail(Format("Error opening filters: -af \"%s\" of output stream #%d:%d: %s", s.avfilter.c_str(), s.file_index,
                  s.stream_index, why.empty() ? ErrorText("the graph", err).c_str() : why.c_str()));
  }

  // pts is the input clock at this frame, counted in samples of the frame's own rate.
  const std::int64_t pts = av::av_rescale_q(SyncClock(time) - s.file_start_time, kTimeBaseQ, AVRational{1, rate});
  if (s.audio_sync_method > 0) {
    // In front of the graph: the input's gaps become silence and its overlaps
    // are cut, so the graph sees one even run of samples.
    if (ag.next_in == kNoPts) ag.next_in = 0;
    // delta compares the frame's place with how far the graph's input has got; the thresholds are
    // the same as in Resample.
    const std::int64_t delta = pts - ag.next_in;
    if (std::llabs(delta) > 50 &&
        (FAudioStart || static_cast<double>(std::llabs(delta)) > static_cast<double>(s.audio_drift_threshold) * rate)) {
      FAudioStart = false;
      if (delta > 0) {
        AvFrame silence = NewFrame();
        // A gap is filled with silence up to INT32_MAX samples and stamped where the graph's input
        // had got.
        silence->nb_samples = static_cast<int>(std::min<std::int64_t>(delta, INT32_MAX));
        silence->format = fmt;
        silence->sample_rate = rate;
        if (av::av_channel_layout_copy(&silence->ch_layout, &in->ch_layout) < 0 ||
            av::av_frame_get_buffer(silence.get(), 0) < 0)
          Fail("Out of memory in do_audio_out()");
        av::av_samples_set_silence(silence->extended_data, 0, silence->nb_samples, silence->ch_layout.nb_channels, fmt);
        silence->pts = ag.next_in;
        Log(TLogLevel::llVerbose, Format("adding %d audio samples of silence", silence->nb_samples));
        ag.next_in += silence->nb_samples;
        if (av::av_buffersrc_add_frame_flags(ag.src, silence.get(), 0) < 0)
          Fail("Error while filtering audio");
      } else {
        // An overlap cuts samples from the front. When the whole frame is cut, next_in does not
        // move.
        const int drop = static_cast<int>(std::min<std::int64_t>(-delta, in->nb_samples));
        Log(TLogLevel::llVerbose, Format("discarding %d audio samples", drop));
        if (drop >= in->nb_samples) return;
        AvFrame rest = NewFrame();
        rest->nb_samples = in->nb_samples - drop;
        rest->format = fmt;
        rest->sample_rate = rate;
        if (av::av_channel_layout_copy(&rest->ch_layout, &in->ch_layout) < 0 ||
            av::av_frame_get_buffer(rest.get(), 0) < 0)
          Fail("Out of memory in do_audio_out()");
        const bool planar = av::av_sample_fmt_is_planar(fmt) != 0;
        const int channels = rest->ch_layout.nb_channels;
        // unit is one sample's bytes within a plane: packed audio carries every channel in each
        // plane step.
        const std::size_t unit = static_cast<std::size_t>(av::av_get_bytes_per_sample(fmt)) * (planar ? 1 : channels);
        for (int p = 0; p < (planar ? channels : 1); ++p)
          std::memcpy(rest->extended_data[p], in->extended_data[p] + unit * drop, unit * rest->nb_samples);
        in = std::move(rest);
      }
    }
    // With sync on, pts is the graph's own running count, so the graph sees gapless times; without
    // it, pts follows the input clock.
    in->pts = ag.next_in;
    ag.next_in += in->nb_samples;
  } else {
    in->pts = pts;
    ag.next_in = pts + in->nb_samples;
  }
  if (av::av_buffersrc_add_frame_flags(ag.src, in.get(), 0) < 0)
    Fail("Error while filtering audio");
  if (!ag.out) ag.out = NewFrame();
  const AVRational tb = av::av_buffersink_get_time_base(ag.sink);
  // Every frame the graph has ready is taken: EAGAIN means it needs more input, EOF means it has
  // ended. Times are rescaled from the sink's time base to samples at the encoder's rate.
  for (;;) {
    const int err = av::av_buffersink_get_frame(ag.sink, ag.out.get());
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) Fail("Error while filtering audio");
    QueueFiltered(ag.out.get(),
                  ag.out->pts != kNoPts ? av::av_rescale_q(ag.out->pts, tb, AVRational{1, enc->sample_rate}) : kNoPts);
    av::av_frame_unref(ag.out.get());
  }
}

void TAudioChain::EndGraph() {
  TAudioGraph& ag = agraph;
  // The graph ends at most once: a null frame ends its input, and an error from that is not
  // checked.
  if (ag.src == nullptr || ag.ended) return;
  ag.ended = true;
  [[maybe_unused]] const int refused = av::av_buffersrc_add_frame_flags(ag.src, nullptr, 0);
  if (!ag.out) ag.out = NewFrame();
  const AVRational tb = av::av_buffersink_get_time_base(ag.sink);
  const int rate = enc_ctx->sample_rate;
  // The drain is cut at a limit that DrainLimit computes from recording_time and the position
  // reached once the FIFO is encoded.
  const std::int64_t limit =
      DrainLimit(FSettings.recording_time, next_sample + av::av_audio_fifo_size(fifo.get()), rate);
  for (;;) {
    const int err = av::av_buffersink_get_frame(ag.sink, ag.out.get());
    if (err < 0) break;
    const std::int64_t position =
        ag.out->pts != kNoPts ? av::av_rescale_q(ag.out->pts, tb, AVRational{1, rate}) : next_sample;
    if (position >= limit) {
      Log(TLogLevel::llWarning,
          Format("The filters of output stream #%d:%d give sound past the end of their input: cut at %.3f s",
                 FSettings.file_index, FSettings.stream_index, static_cast<double>(limit) / rate));
      break;
    }
    // A frame crossing the limit is shortened to end at it. Example: position 47000, limit 48000
    // and 1024 samples keep 1000.
    ag.out->nb_samples = static_cast<int>(std::min<std::int64_t>(ag.out->nb_samples, limit - position));
    QueueFiltered(ag.out.get(), position);
    av::av_frame_unref(ag.out.get());
  }
}

void TAudioChain::QueueFiltered(AVFrame* frame, std::int64_t position) {
  // Empty frames are skipped and leave the clock alone.
  if (frame->nb_samples <= 0) return;
  // A graph's frames carry their place: the encoder's clock follows it.
  if (position != kNoPts) next_sample = position - av::av_audio_fifo_size(fifo.get());
  if (av::av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(frame->extended_data), frame->nb_samples) <
      frame->nb_samples)
    Fail("av_fifo_realloc2() failed");
  EncodeFifo();
}

void TAudioChain::EncodeFifo() {
  AVCodecContext* enc = enc_ctx.get();
  AVAudioFifo* f = fifo.get();
  // Sample-by-sample codecs take whatever there is.
  const bool whole = enc->frame_size <= 1;
  for (;;) {
    const int held = av::av_audio_fifo_size(f);
    const int n = whole ? held : enc->frame_size;
    if (held <= 0 || held < n) break;
    AvFrame frame = NewFrame();
    frame->nb_samples = n;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    if (av::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
        av::av_frame_get_buffer(frame.get(), 0) < 0)
      Fail("Audio encoding failed");
    av::av_audio_fifo_read(f, reinterpret_cast<void**>(frame->extended_data), n);
    // Each frame is stamped with next_sample and next_sample moves past it, so next_sample stays
    // the pts of the FIFO's first sample.
    frame->pts = next_sample;
    next_sample += n;
    if (av::avcodec_send_frame(enc, frame.get()) < 0) Fail("Audio encoding failed");
    ReceivePackets("Audio encoding failed");
  }
}

void TAudioChain::Drain() {
  if (encoder_flushed) return;
  // encoder_flushed is set before anything else, so later calls do nothing, even when there is no
  // encoder.
  encoder_flushed = 1;
  if (!enc_ctx) return;
  AVCodecContext* enc = enc_ctx.get();
  EndGraph();
  // For sample-by-sample codecs EncodeFifo has already sent everything the FIFO held, and the
  // method stops here.
  if (enc->frame_size <= 1) return;
  const char* failure = "Audio encoding failed";
  // Samples left in the FIFO make the last frame: short when the encoder
  // takes one, else padded with silence.
  if (fifo && av::av_audio_fifo_size(fifo.get()) > 0) {
    const int held = av::av_audio_fifo_size(fifo.get());
    const bool shortOk = enc->codec != nullptr && (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    AvFrame frame = NewFrame();
    // Example: frame_size 1024 with 300 samples held: a codec that takes a small last frame gets
    // 300, others get 1024 with 724 silent samples at the end, since the whole frame is silenced
    // before the FIFO is read into its front.
    frame->nb_samples = shortOk ? held : std::max(held, enc->frame_size);
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    if (av::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
        av::av_frame_get_buffer(frame.get(), 0) < 0)
      Fail(failure);
    av::av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, enc->ch_layout.nb_channels,
                               enc->sample_fmt);
    av::av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->extended_data), held);
    frame->pts = next_sample;
    next_sample += frame->nb_samples;
    if (av::avcodec_send_frame(enc, frame.get()) < 0) Fail(failure);
  }
  const int err = av::avcodec_send_frame(enc, nullptr);
  // AVERROR_EOF is tolerated: it means the encoder was already flushed.
  if (err < 0 && err != AVERROR_EOF) Fail(failure);
  ReceivePackets(failure);
}

double TAudioChain::EncodedSeconds() const {
  const AVCodecContext* enc = enc_ctx.get();
  // Without an encoder or with a zero time-base denominator the result is -1; otherwise
  // next_sample counts units of the encoder's time base.
  if (enc == nullptr || enc->time_base.den == 0) return -1;
  return static_cast<double>(next_sample) * ::av_q2d(enc->time_base);
}

}  // namespace qv
