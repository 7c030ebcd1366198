// Packet dispatch and muxing: one demuxed packet to its decoder or to the
// streams that copy it, each decoded frame on to its outputs, the output window, stream copy, real-time pacing, the
// single way into a muxer, the encoder drain and the subtitle path.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/TranscodeRun.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

// Sets the input clock, in microseconds, from the packet's dts. It skips decoded video, whose
// clock the decoded frames set instead. It does nothing when the packet has no dts.
void TInputStream::ClockAtPacket(const AVPacket& pkt) {
  if (pkt.dts == kNoPts) return;
  // The copies made at set-up: the reader may change the stream meanwhile.
  if (st_type != AVMEDIA_TYPE_VIDEO || !decoding_needed) next_pts = pts = av::av_rescale_q(pkt.dts, st_time_base, kTimeBaseQ);
}

// Moves the clock past a copied packet: pts takes the predicted next_pts, and next_pts grows by
// one frame. For audio, 1024 samples at 48000 Hz add 1000000*1024/48000 = 21333 µs; a frame_size
// of 0 adds nothing. For video without a packet duration, a time base of 1/50 with ticks_per_frame
// 2 adds 40000 µs.
void TInputStream::ClockPastCopy(const AVPacket& pkt) {
  pts = next_pts;
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (par->sample_rate > 0) next_pts += static_cast<std::int64_t>(AV_TIME_BASE) * par->frame_size / par->sample_rate;
  } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (pkt.duration != 0) {
      next_pts += av::av_rescale_q(pkt.duration, st->time_base, kTimeBaseQ);
    } else if (dec_ctx->time_base.num != 0 && dec_ctx->time_base.den != 0) {
      next_pts += static_cast<std::int64_t>(AV_TIME_BASE) * dec_ctx->time_base.num * dec_ctx->ticks_per_frame /
                  dec_ctx->time_base.den;
    }
  }
}

// A null packet flushes the decoder. The clock is set before decoding so the frames it produces
// can move it on. Only a real packet reaches the copy streams, and a negative decode result is
// returned before any copying.
int TTranscodeRun::decode_packet(int ist_index, const AVPacket* pkt) {
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  // Before the first timed packet, the prediction starts from the current clock.
  if (ist.next_pts == kNoPts) ist.next_pts = ist.pts;
  if (pkt != nullptr) ist.ClockAtPacket(*pkt);
  if (ist.decoding_needed) {
    if (const int ret = ist.Decode(pkt, FFlushing); ret < 0) return ret;
  }
  if (pkt == nullptr) return 0;
  if (!ist.decoding_needed) {
    // Pacing uses the packet's own time, so the wait comes before the clock moves past it.
    wait_rate_emulation(ist);
    ist.ClockPastCopy(*pkt);
  }
  for (TOutputStream& ost : Foutput_streams)
    if (!ost.encoding_needed && check_output_window(ist, ist_index, ost)) copy_packet(ist, ost, pkt);
  return 0;
}

// Runs the input picture hooks on a decoded picture. Without any hook it returns before making a
// writable copy. The frame hook runs whenever it is set; after it, either the video hook or the
// frame-hook chain runs, never both.
void TTranscodeRun::TDecodeFanOut::Picture(TDecoder& dec, AVFrame* picture) {
  TCustomFFmpeg& e = FRun.FEngine;
  const std::int64_t pts = dec.pts;
  if (!e.FOnInputFrameHook && !e.FOnInputVideoHook && !e.Fusing_vhook) return;
  // The decoder may still refer to its pictures: hooks paint on a copy.
  if (av::av_frame_make_writable(picture) < 0) {
    FFLogger().Log(&e, TLogLevel::llError, "hook buf malloc error in pre_process_video_frame().");
    return;
  }
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(picture->format);
  TPicture pic = PictureOf(picture);
  if (e.FOnInputFrameHook)
    e.FOnInputFrameHook(e, pic, fmt, dec.frame_number, picture->width, picture->height, pts);
  if (e.FOnInputVideoHook) {
    bool converted = false;
    TFormatConverter& converter = dec.HookConverter();
    converter.SetBitsPixel(e.FPictureHooks.VideoHookBitsPixel);
    // A true result means the handler asked to stop, so the event is cleared for the rest of the
    // job.
    if (e.FPictureHooks.run_video_hook(e.FOnInputVideoHook, converter, converted, dec.frame_number, pts, fmt,
                                       picture->width, picture->height, pic))
      e.FOnInputVideoHook = nullptr;
  } else if (e.Fusing_vhook) {
    // Only the four plane pointers and line sizes are passed on; the chain works on the picture's
    // own memory.
    QvHookPicture hp{};
    for (int i = 0; i < 4; ++i) {
      hp.data[i] = pic.data[i];
      hp.linesize[i] = pic.linesize[i];
    }
    e.FFrameHooks.Process(hp, fmt, picture->width, picture->height, pts);
  }
}

// Hands the samples to the audio hook, stamped with the decoder's clock.
void TTranscodeRun::TDecodeFanOut::Sound(TDecoder& dec, std::uint8_t* samples, int size, int rate, int channels,
                                         AVSampleFormat fmt) {
  TCustomFFmpeg& e = FRun.FEngine;
  e.FOnAudioHook(e, dec.pts, samples, size, rate, channels, fmt);
}

// The complex graphs get the frame first. Then pacing runs, then each encoding output this stream
// feeds within its window. On video, the pts is set to time, and the stream's aspect ratio fills a
// frame that has none.
void TTranscodeRun::TDecodeFanOut::Frame(TDecoder& dec, AVFrame* frame, std::int64_t time, std::int64_t duration,
                                         int quality) {
  TTranscodeRun& r = FRun;
  const int ist_index = dec.Index();
  TInputStream& ist = r.Finput_streams[static_cast<std::size_t>(ist_index)];
  const bool video = dec.st_type == AVMEDIA_TYPE_VIDEO;
  r.FComplexGraphs.feed_complex_graphs(ist_index, frame);
  r.wait_rate_emulation(ist);
  for (TOutputStream& ost : r.Foutput_streams) {
    if (!ost.encoding_needed || !r.check_output_window(ist, ist_index, ost)) continue;
    if (video) {
      if (frame->sample_aspect_ratio.num == 0) frame->sample_aspect_ratio = dec.st_sample_aspect_ratio;
      frame->pts = time;
    }
    // Each stage takes a reference of its own.
    r.hand_frame(ost, frame, time, duration, quality);
  }
}

void TTranscodeRun::TDecodeFanOut::Subtitle(TDecoder& dec, const AVSubtitle& sub, std::int64_t pts) {
  TTranscodeRun& r = FRun;
  const int ist_index = dec.Index();
  TInputStream& ist = r.Finput_streams[static_cast<std::size_t>(ist_index)];
  r.wait_rate_emulation(ist);
  for (TOutputStream& ost : r.Foutput_streams)
    if (ost.encoding_needed && r.check_output_window(ist, ist_index, ost)) r.encode_subtitle(ost, sub, pts, ist);
}

// Only outputs fed by this decoder are told of its end.
void TTranscodeRun::TDecodeFanOut::End(TDecoder& dec, std::int64_t time) {
  // The end of the run: the graphs give up what they hold back.
  for (TOutputStream& ost : FRun.Foutput_streams)
    if (ost.encoding_needed && ost.source_index == dec.Index()) FRun.hand_source_end(ost, time);
}

// True when ost is fed by ist and the input clock lies in [start_time, start_time+recording_time).
// With a start of 2 s and 5 s to record, a clock of 1.5 s gives false and leaves the output open.
// A clock of 7 s marks the output past its time and ends it in the scheduler. A start_time of 0
// skips the lower bound.
bool TTranscodeRun::check_output_window(const TInputStream& ist, int ist_index, TOutputStream& ost) {
  if (ost.source_index != ist_index) return false;
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  if (of.start_time != 0 && ist.pts < of.start_time) return false;
  if (of.recording_time != kUnlimited && ist.pts >= of.recording_time + of.start_time) {
    ost.is_past_recording_time = 1;
    FScheduler.EndOutput(static_cast<int>(&ost - Foutput_streams.data()));
    return false;
  }
  return true;
}

// Keeps the input clock from running ahead of wall time since the stream started, with paused time
// taken off. It sleeps only when more than 1 ms ahead: due 500000 and elapsed 200000 gives a 300
// ms sleep, with the division truncating to whole milliseconds.
void TTranscodeRun::wait_rate_emulation(TInputStream& ist) {
  if (!Finput_files[static_cast<std::size_t>(ist.file_index)].rate_emu) return;
  const std::int64_t due = ist.pts;
  const std::int64_t elapsed = av::av_gettime() - ist.start - FEngine.FPausedTotal.load();
  if (elapsed + 1000 < due) std::this_thread::sleep_for(std::chrono::milliseconds((due - elapsed) / 1000));
}

void TTranscodeRun::copy_packet(TInputStream& ist, TOutputStream& ost, const AVPacket* pkt) {
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  const AVRational otb = ost.st->time_base;
  const std::int64_t start = av::av_rescale_q(of.start_time, kTimeBaseQ, otb);

  // A copy starts at a key frame unless asked otherwise.
  if (ost.frame_number == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost.copy_initial_nonkeyframes) return;

  ost.payload_bytes = ost.payload_bytes + pkt->size;
  if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++ost.sync_opts;

  if (!ost.copy_pkt) ost.copy_pkt = NewPacket();
  AVPacket* opkt = ost.copy_pkt.get();
  if (int err = av::av_packet_ref(opkt, pkt); err < 0) FEngine.FatalError(ErrorText("av_packet_ref()", err));
  opkt->stream_index = ost.index;
  // The times are shifted so the output file's start_time becomes zero. A missing dts falls back
  // to the input clock.
  opkt->pts = pkt->pts != kNoPts ? av::av_rescale_q(pkt->pts, ist.st->time_base, otb) - start : kNoPts;
  opkt->dts = (pkt->dts != kNoPts ? av::av_rescale_q(pkt->dts, ist.st->time_base, otb)
                                  : av::av_rescale_q(ist.pts, kTimeBaseQ, otb)) -
              start;
  opkt->duration = av::av_rescale_q(pkt->duration, ist.st->time_base, otb);
  opkt->flags = pkt->flags;
  opkt->time_base = otb;

  // Decoding times strictly increase per stream; presentation never precedes decoding.
  if (ost.last_dts != kNoPts && ost.last_dts >= opkt->dts) opkt->dts = ost.last_dts + 1;
  if (opkt->pts == kNoPts || opkt->pts < opkt->dts) opkt->pts = opkt->dts;
  ost.last_dts = opkt->dts;

  write_packet(ost, opkt);
  av::av_packet_unref(opkt);
  ost.frame_number = ost.frame_number + 1;
  if (ost.frame_number >= ost.max_frames) end_file_outputs(ost.file_index, true);
}

// A null packet signals the end of the stream. With a muxer node for the file and a mapped stream,
// the packet goes through the scheduler; otherwise it is muxed here directly.
void TTranscodeRun::write_packet(TOutputStream& ost, AVPacket* pkt) {
  const std::size_t index = static_cast<std::size_t>(&ost - Foutput_streams.data());
  const std::size_t file = static_cast<std::size_t>(FEngine.muxer_index(ost));
  const int node = file < FMuxerOf.size() ? FMuxerOf[file] : -1;
  if (pkt != nullptr) {
    // A copy or subtitle stream is fed as far as it is handed to its muxer.
    const std::int64_t t = pkt->pts != kNoPts ? pkt->pts : pkt->dts;
    // handed_end_pts is the furthest end time handed on so far, in the output time base. It is
    // published in seconds when publishing is on for this stream.
    if (t != kNoPts) ost.handed_end_pts = std::max(ost.handed_end_pts, t + pkt->duration);
    if (index < FMuxPublishes.size() && FMuxPublishes[index])
      FScheduler.Publish(static_cast<int>(index),
                         static_cast<double>(ost.handed_end_pts) * ::av_q2d(ost.st->time_base));
  }
  if (node >= 0 && index < FMuxStreamOf.size() && FMuxStreamOf[index] >= 0) {
    const int stream = FMuxStreamOf[index];
    if (pkt == nullptr)
      FScheduler.EndStream(node, stream);
    else
      push_packet(node, stream, pkt);
    return;
  }
  // No muxer node runs (outside the run): written here.
  const int err = muxer_of(ost).MuxPacket(ost, pkt, [this](const std::string& text) {
    if (FEngine.Fexit_on_error) FEngine.FatalError(text);
    FFLogger().Log(&FEngine, TLogLevel::llError, text);
  });
  if (err < 0) FEngine.FatalError(ErrorText("av_interleaved_write_frame()", err));
  // The file's size limit is checked after each real packet, and reaching it ends all the file's
  // outputs.
  if (pkt != nullptr) mux_written(ost);
}

// Moves the packet's data into a new packet, so the caller's packet is left empty for reuse. A
// negative size counts as 0 bytes for the scheduler.
void TTranscodeRun::push_packet(int node, int stream, AVPacket* pkt) {
  TStageItem item;
  item.kind = TStageItem::TKind::Packet;
  item.packet = NewPacket();
  av::av_packet_move_ref(item.packet.get(), pkt);
  const std::size_t bytes = static_cast<std::size_t>(std::max(item.packet->size, 0));
  // Refused only by a failed node: its failure ends the run.
  static_cast<void>(FScheduler.Push(node, stream, std::move(item), bytes));
}

void TTranscodeRun::mux_written(TOutputStream& ost) {
  if (muxer_of(ost).SizeLimitReached()) end_file_outputs(ost.file_index, false);
}

// Walks [first, first+count), clipped to the number of output streams. The flushed flag makes a
// second drain a no-op. Streams without an encoder are marked flushed without draining.
void TTranscodeRun::drain_encoders(int first, int count) {
  for (int i = first; i < first + count && i < FEngine.Fnb_output_streams(); ++i) {
    TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
    TEncoderChain& chain = *ost.coder;
    if (chain.encoder_flushed) continue;
    if (!ost.encoding_needed || !chain.enc_ctx) {
      chain.encoder_flushed = 1;
      continue;
    }
    // Join mode's shared chain drains into the stream it is drained for.
    if (FEngine.FJoinMode) bind_chain(i);
    chain.Drain();
  }
}

void TTranscodeRun::encode_subtitle(TOutputStream& ost, const AVSubtitle& decoded, std::int64_t pts,
                                    const TInputStream& ist) {
  // A subtitle without pts is fatal under exit_on_error; otherwise it is logged and dropped.
  if (pts == kNoPts) {
    if (FEngine.Fexit_on_error) FEngine.FatalError("Subtitle packets must have a pts");
    FFLogger().Log(&FEngine, TLogLevel::llError, "Subtitle packets must have a pts");
    return;
  }
  constexpr int kSubtitleOutSize = 1024 * 1024;
  if (!ost.subtitle_buf) {
    ost.subtitle_buf.reset(static_cast<std::uint8_t*>(av::av_malloc(kSubtitleOutSize)));
    if (!ost.subtitle_buf) FEngine.FatalError("Failed to allocate subtitle_out");
  }
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  AvPacket pkt = NewPacket();
  // The times are rewritten for encoding: each output gets the decoded ones.
  // The rectangles stay the holder's.
  AVSubtitle copy = decoded;
  AVSubtitle* sub = &copy;
  for (int pass = 0; pass < (dvb ? 2 : 1); ++pass) {
    sub->pts = av::av_rescale_q(pts, ist.st_time_base, kTimeBaseQ) +
               av::av_rescale_q(sub->start_display_time, AVRational{1, 1000}, kTimeBaseQ);
    const std::uint32_t shown = sub->start_display_time;
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    const int size = av::avcodec_encode_subtitle(enc, ost.subtitle_buf.get(), kSubtitleOutSize, sub);
    if (size < 0) FEngine.FatalError("Subtitle encoding failed");
    if (av::av_new_packet(pkt.get(), size) < 0) FEngine.FatalError("Subtitle encoding failed");
    std::memcpy(pkt->data, ost.subtitle_buf.get(), static_cast<std::size_t>(size));
    ost.payload_bytes = ost.payload_bytes + size;
    pkt->stream_index = ost.index;
    pkt->pts = av::av_rescale_q(sub->pts, kTimeBaseQ, ost.st->time_base);
    if (dvb) pkt->pts += 90 * (pass == 0 ? shown : sub->end_display_time);
    // Text subtitles end when their packet does.
    if (!dvb) pkt->duration = av::av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost.st->time_base);
    pkt->dts = pkt->pts;
    write_packet(ost, pkt.get());
    av::av_packet_unref(pkt.get());
  }
}

}  // namespace qv
