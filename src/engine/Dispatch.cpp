// Packet dispatch and muxing: one demuxed packet to its decoder or to the
// streams that copy it, the output window, stream copy, real-time pacing, the
// single way into a muxer, the encoder drain and the subtitle path.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

int TCustomFFmpeg::decode_packet(int ist_index, const AVPacket* pkt) {
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  const AVMediaType type = ist.st->codecpar->codec_type;
  if (ist.next_pts == kNoPts) ist.next_pts = ist.pts;

  std::int64_t pkt_pts = kNoPts;
  std::int64_t pkt_dts = kNoPts;
  if (pkt != nullptr) {
    ist.ClockAtPacket(*pkt);
    if (pkt->dts != kNoPts) pkt_dts = av::av_rescale_q(pkt->dts, ist.st->time_base, kTimeBaseQ);
    if (pkt->pts != kNoPts) pkt_pts = av::av_rescale_q(pkt->pts, ist.st->time_base, kTimeBaseQ);
  }

  // A packet goes to its decoder whole; draining repeats while frames come out.
  if (ist.decoding_needed) {
    bool got_output = false;
    do {
      ist.pts = ist.next_pts;
      got_output = false;
      int ret;
      switch (type) {
        case AVMEDIA_TYPE_VIDEO: ret = decode_video(ist_index, pkt, pkt_pts, pkt_dts, got_output); break;
        case AVMEDIA_TYPE_AUDIO: ret = decode_audio(ist_index, pkt, got_output); break;
        case AVMEDIA_TYPE_SUBTITLE: ret = decode_subtitle(ist_index, pkt, got_output); break;
        default: return -1;
      }
      if (ret < 0) return ret;
      pkt_pts = pkt_dts = kNoPts;
    } while (pkt == nullptr && got_output);
  }

  if (pkt == nullptr) return 0;
  if (!ist.decoding_needed) {
    wait_rate_emulation(ist);
    ist.ClockPastCopy(*pkt);
  }
  for (TOutputStream& ost : Foutput_streams)
    if (!ost.encoding_needed && check_output_window(ist, ist_index, ost)) copy_packet(ist, ost, pkt);
  return 0;
}

int TCustomFFmpeg::decode_frames(TInputStream& ist, const AVPacket* pkt, bool& got_output,
                                 TFunctionRef<void(AVFrame*)> use) {
  AVCodecContext* dec = ist.dec_ctx.get();
  got_output = false;
  if (!ist.decoded_frame) ist.decoded_frame = NewFrame();
  int ret = Unlocked([&] { return av::avcodec_send_packet(dec, pkt); });
  if (ret == AVERROR_EOF && pkt == nullptr) ret = 0;  // already draining
  if (ret < 0) return ret;
  for (bool first = true;; first = false) {
    AVFrame* frame = ist.decoded_frame.get();
    av::av_frame_unref(frame);
    ret = Unlocked([&] { return av::avcodec_receive_frame(dec, frame); });
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    got_output = true;
    // Further frames of one packet follow on from the one before.
    if (!first) ist.pts = ist.next_pts;
    use(frame);
  }
}

bool TCustomFFmpeg::check_output_window(const TInputStream& ist, int ist_index, TOutputStream& ost) {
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

void TCustomFFmpeg::wait_rate_emulation(TInputStream& ist) {
  if (!Finput_files[static_cast<std::size_t>(ist.file_index)].rate_emu) return;
  const std::int64_t due = ist.pts;
  const std::int64_t elapsed = av::av_gettime() - ist.start;
  if (elapsed + 1000 < due) {
    TStageUnlock unlocked(*this);
    std::this_thread::sleep_for(std::chrono::milliseconds((due - elapsed) / 1000));
  }
}

void TCustomFFmpeg::copy_packet(TInputStream& ist, TOutputStream& ost, const AVPacket* pkt) {
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  const AVRational otb = ost.st->time_base;
  const std::int64_t start = av::av_rescale_q(of.start_time, kTimeBaseQ, otb);

  // A copy starts at a key frame unless asked otherwise.
  if (ost.frame_number == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost.copy_initial_nonkeyframes) return;

  ost.payload_bytes += pkt->size;
  if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++ost.sync_opts;

  if (!ost.copy_pkt) ost.copy_pkt = NewPacket();
  AVPacket* opkt = ost.copy_pkt.get();
  if (int err = av::av_packet_ref(opkt, pkt); err < 0) FatalError(ErrorText("av_packet_ref()", err));
  opkt->stream_index = ost.index;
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
  ++ost.frame_number;
  if (ost.frame_number >= ost.max_frames) end_file_outputs(ost.file_index, true);
}

void TCustomFFmpeg::write_packet(TOutputStream& ost, AVPacket* pkt) {
  const std::size_t index = static_cast<std::size_t>(&ost - Foutput_streams.data());
  const std::size_t file = FJoinMode ? 0 : static_cast<std::size_t>(ost.file_index);
  const int node = file < FMuxerOf.size() ? FMuxerOf[file] : -1;
  if (pkt != nullptr) {
    // A copy or subtitle stream is fed as far as it is handed to its muxer.
    const std::int64_t t = pkt->pts != kNoPts ? pkt->pts : pkt->dts;
    if (t != kNoPts) ost.handed_end_pts = std::max(ost.handed_end_pts, t + pkt->duration);
    if (index < FMuxPublishes.size() && FMuxPublishes[index])
      FScheduler.Publish(static_cast<int>(index),
                         static_cast<double>(ost.handed_end_pts) * ::av_q2d(ost.st->time_base));
  }
  if (node >= 0 && index < FMuxStreamOf.size() && FMuxStreamOf[index] >= 0) {
    const int stream = FMuxStreamOf[index];
    if (pkt == nullptr) {
      FScheduler.EndStream(node, stream);
      return;
    }
    TStageItem item;
    item.kind = TStageItem::TKind::Packet;
    item.packet = NewPacket();
    av::av_packet_move_ref(item.packet.get(), pkt);
    const std::size_t bytes = static_cast<std::size_t>(std::max(item.packet->size, 0));
    // Refused only by a failed muxer: the loop rethrows its failure.
    static_cast<void>(FScheduler.Push(node, stream, std::move(item), bytes));
    return;
  }
  // No muxer node runs (outside the run): written here.
  const int err = muxer_of(ost).MuxPacket(ost, pkt, [this](const std::string& text) {
    if (Fexit_on_error) FatalError(text);
    FFLogger().Log(this, TLogLevel::llError, text);
  });
  if (err < 0) FatalError(ErrorText("av_interleaved_write_frame()", err));
  if (pkt != nullptr) mux_written(ost);
}

void TCustomFFmpeg::mux_written(TOutputStream& ost) {
  if (muxer_of(ost).SizeLimitReached()) end_file_outputs(ost.file_index, false);
}

void TCustomFFmpeg::drain_encoders(int first, int count) {
  for (int i = first; i < first + count && i < Fnb_output_streams(); ++i) {
    TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
    TEncoderChain& chain = *ost.coder;
    if (chain.encoder_flushed) continue;
    if (!ost.encoding_needed || !chain.enc_ctx) {
      chain.encoder_flushed = 1;
      continue;
    }
    // Join mode's shared chain drains into the stream it is drained for.
    if (FJoinMode) bind_chain(i);
    chain.Drain();
  }
}

int TCustomFFmpeg::decode_subtitle(int ist_index, const AVPacket* pkt, bool& got_output) {
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  got_output = false;
  if (pkt == nullptr) return 0;  // subtitle decoders hold nothing back
  AVSubtitle sub{};
  int got = 0;
  const int ret = av::avcodec_decode_subtitle2(ist.dec_ctx.get(), &sub, &got, const_cast<AVPacket*>(pkt));
  if (ret < 0 || !got) return ret;
  got_output = true;
  AvSubtitle holder(new AVSubtitle(sub));
  wait_rate_emulation(ist);
  for (TOutputStream& ost : Foutput_streams)
    if (ost.encoding_needed && check_output_window(ist, ist_index, ost))
      encode_subtitle(ost, *holder, pkt->pts, ist);
  return ret;
}

void TCustomFFmpeg::encode_subtitle(TOutputStream& ost, const AVSubtitle& decoded, std::int64_t pts,
                                    const TInputStream& ist) {
  if (pts == kNoPts) {
    if (Fexit_on_error) FatalError("Subtitle packets must have a pts");
    FFLogger().Log(this, TLogLevel::llError, "Subtitle packets must have a pts");
    return;
  }
  constexpr int kSubtitleOutSize = 1024 * 1024;
  if (!ost.subtitle_buf) {
    ost.subtitle_buf.reset(static_cast<std::uint8_t*>(av::av_malloc(kSubtitleOutSize)));
    if (!ost.subtitle_buf) FatalError("Failed to allocate subtitle_out");
  }
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  AvPacket pkt = NewPacket();
  // The times are rewritten for encoding: each output gets the decoded ones.
  // The rectangles stay the holder's.
  AVSubtitle copy = decoded;
  AVSubtitle* sub = &copy;
  for (int pass = 0; pass < (dvb ? 2 : 1); ++pass) {
    sub->pts = av::av_rescale_q(pts, ist.st->time_base, kTimeBaseQ) +
               av::av_rescale_q(sub->start_display_time, AVRational{1, 1000}, kTimeBaseQ);
    const std::uint32_t shown = sub->start_display_time;
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    const int size = av::avcodec_encode_subtitle(enc, ost.subtitle_buf.get(), kSubtitleOutSize, sub);
    if (size < 0) FatalError("Subtitle encoding failed");
    if (av::av_new_packet(pkt.get(), size) < 0) FatalError("Subtitle encoding failed");
    std::memcpy(pkt->data, ost.subtitle_buf.get(), static_cast<std::size_t>(size));
    ost.payload_bytes += size;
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
