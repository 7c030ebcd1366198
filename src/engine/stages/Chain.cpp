/*
 * Implements the base encoder chain's shared work: binding settings and links, pulling every
 * packet out of the encoder after a send or drain, recording its quality statistics and byte
 * counts, and rescaling it to the muxer's time base before handing it to the mux link. It also
 * opens two-pass log files at set-up. TChainNode forwards scheduler items to the chain: an End
 * item becomes EndSource, any other item a Push, and Finish becomes Drain. Bind must run before
 * packets are written, since the stream index, muxer time base and mux link come from it.
 */
#include "engine/stages/Chain.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/Format.h"

namespace qv {

void TEncoderChain::Bind(TChainSettings settings, TChainLinks links) {
  FSettings = std::move(settings);
  FLinks = std::move(links);
}

void TEncoderChain::Push(const AVFrame*, std::int64_t, int) {}

void TEncoderChain::EndSource(std::int64_t) {}

void TEncoderChain::Drain() {
  // The flag makes Drain act once, so repeated calls return at once.
  if (encoder_flushed) return;
  encoder_flushed = 1;
}

void TEncoderChain::Fail(const std::string& text) {
  if (FLinks.fail) FLinks.fail(text);
  // Throws even when the fail link is empty or returns, so no caller continues past a failure.
  throw std::runtime_error(text);
}

void TEncoderChain::Log(TLogLevel level, const std::string& text) const { FFLogger().Log(FLinks.sender, level, text); }

void TEncoderChain::ReceivePackets(const char* failure) {
  AVCodecContext* enc = enc_ctx.get();
  AvPacket pkt = NewPacket();
  for (;;) {
    const int err = av::avcodec_receive_packet(enc, pkt.get());
    // EAGAIN means the encoder wants more input and EOF that it is fully drained; both end the
    // loop without error.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) Fail(failure);
    WriteEncodedPacket(pkt.get());
    // Unref so the same packet holder can take the next receive.
    av::av_packet_unref(pkt.get());
  }
}

void TEncoderChain::WriteEncodedPacket(AVPacket* pkt) {
  AVCodecContext* enc = enc_ctx.get();
  std::size_t statsSize = 0;
  if (const std::uint8_t* sd = av::av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &statsSize);
      sd != nullptr && statsSize >= 8) {
    // u32 quality, u8 picture type, u8 error count, u16 reserved, u64 errors
    report.coded_quality = static_cast<int>(sd[0] | sd[1] << 8 | sd[2] << 16 | static_cast<unsigned>(sd[3]) << 24);
    report.coded_pict_type = sd[4];
    // The count is capped by the count byte, the report's slots and the side data's size, e.g.
    // statsSize 24 allows at most two; slots past it are written as zero.
    const std::size_t errors = std::min<std::size_t>({sd[5], report.coded_error.size(), (statsSize - 8) / 8});
    for (std::size_t i = 0; i < report.coded_error.size(); ++i) {
      std::uint64_t e = 0;
      if (i < errors) std::memcpy(&e, sd + 8 + 8 * i, 8);
      report.coded_error[i] = e;
    }
    report.has_coded_frame = true;
  }
  const AVMediaType type = enc->codec_type;
  report.payload_bytes += pkt->size;
  if (type == AVMEDIA_TYPE_VIDEO) {
    if (logfile && enc->stats_out != nullptr) std::fputs(enc->stats_out, logfile.get());
    if (FSettings.vstats) WriteStats(pkt->size);
  }
  // Video encoders of this generation leave the duration open; each encoded
  // picture stands for one tick of the encoder's time base.
  if (type == AVMEDIA_TYPE_VIDEO && pkt->duration == 0) pkt->duration = 1;
  pkt->stream_index = FSettings.stream_index;
  // E.g. encoder base 1/25 to muxer base 1/90000 turns pts 3 into 10800.
  av::av_packet_rescale_ts(pkt, enc->time_base, FSettings.mux_time_base);
  FLinks.mux(pkt);
}

void TChainNode::Take(int, TStageItem& item) {
  if (item.kind == TStageItem::TKind::End)
    FChain->EndSource(item.time);
  else
    FChain->Push(item.frame.get(), item.time, item.quality);
}

void TChainNode::Finish(int) { FChain->Drain(); }

TSetupFailure TEncoderChain::open_pass_log(const std::optional<std::string>& prefix, int index) {
  AVCodecContext* codec = enc_ctx.get();
  // Two-pass log files (H.264 encoders keep their own).
  if (codec->codec_id == AV_CODEC_ID_H264 || !(codec->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return {};
  std::string name =
      Format("%s-%d.log", prefix ? prefix->c_str() : "ffencoder2pass", index);
  if (name.size() > 1023) name.resize(1023);
  if (codec->flags & AV_CODEC_FLAG_PASS2) {
    std::string content;
    if (const int err = ReadWholeFile(name, content); err < 0) {
      if (err == AVERROR(ENOMEM))
        return {err, Format("Could not allocate file buffer: Error reading log file \"%s\" for pass-2 encoding",
                            name.c_str())};
      return {-1, Format("Error reading log file \"%s\" for pass-2 encoding", name.c_str())};
    }
    // The whole pass-1 file goes to the encoder as a text copy in stats_in.
    codec->stats_in = av::av_strdup(content.c_str());
  }
  if (codec->flags & AV_CODEC_FLAG_PASS1) {
    // With both pass flags set, the file is read above before this reopening truncates it.
    logfile.reset(std::fopen(name.c_str(), "wb"));
    if (!logfile) return {-1, Format("Cannot write log file %s for pass-1 encoding", name.c_str())};
  }
  return {};
}

}  // namespace qv
