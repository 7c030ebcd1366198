/*
 * Wraps one demuxer and one decoder around a single audio stream. Open must come first: it hooks
 * the stop state into the demuxer's interrupt callback, picks and checks the stream, marks every
 * other stream as discarded, opens the decoder, and records the file's start time and the stream's
 * length. Next then pulls frames, reading packets only when the decoder asks for more input, and
 * polls the stop state every 16 such turns. Rewind flushes the decoder and seeks back to the
 * start, and Seconds turns a frame's timestamp into file-relative seconds.
 */
#include "sync/SoundReader.h"

#include "engine/FFUtils.h"
#include "sync/MonoSound.h"

namespace qv::sync {

std::string TSoundReader::Open(const std::string& file, int stream, TStopState& stop) {
  FFile = file;
  FStop = &stop;
  FFmt.reset(av::avformat_alloc_context());
  if (!FFmt) throw std::bad_alloc();
  FFmt->interrupt_callback = {&StopInterrupt, &stop};
  // avformat_open_input frees a caller-supplied context when it fails and sets the pointer to
  // null, so ownership is handed over and taken back afterwards either way.
  AVFormatContext* raw = FFmt.release();  // freed by the library when it fails
  int ret = av::avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
  FFmt.reset(raw);
  if (ret < 0) return ErrorText("Cannot open " + file, ret);
  if ((ret = av::avformat_find_stream_info(FFmt.get(), nullptr)) < 0)
    return ErrorText("Cannot read the streams of " + file, ret);
  // Records whether the caller named a stream before the loop overwrites `stream`. The loop stops
  // at the first audio stream because its condition requires stream < 0.
  const bool chosen = stream >= 0;
  for (unsigned i = 0; i < FFmt->nb_streams && stream < 0; ++i)
    if (FFmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = static_cast<int>(i);
  // An out-of-range or non-audio index sets NoAudio; the message differs for a chosen stream and
  // an automatic pick.
  if (stream < 0 || stream >= static_cast<int>(FFmt->nb_streams) ||
      FFmt->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    FNoAudio = true;
    return !chosen ? file + " has no sound." : file + ": stream #" + std::to_string(stream) + " is not sound.";
  }
  FIndex = stream;
  for (unsigned i = 0; i < FFmt->nb_streams; ++i)
    if (static_cast<int>(i) != stream) FFmt->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* st = FFmt->streams[stream];
  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return file + ": no decoder for " + av::avcodec_get_name(st->codecpar->codec_id) + ".";
  FDec.reset(av::avcodec_alloc_context3(codec));
  if (!FDec) throw std::bad_alloc();
  if ((ret = av::avcodec_parameters_to_context(FDec.get(), st->codecpar)) < 0 ||
      (ret = av::avcodec_open2(FDec.get(), codec, nullptr)) < 0)
    return ErrorText(file + ": cannot open the sound decoder", ret);
  // Lets the decoder interpret the packets' timestamps in the stream's time base.
  FDec->pkt_timebase = st->time_base;
  FPacket = NewPacket();
  // start_time is in AV_TIME_BASE units, e.g. 1400000 becomes 1.4 s. Seconds subtracts it so that
  // the file's first moment is 0.
  FFileStart = FFmt->start_time != AV_NOPTS_VALUE ? static_cast<double>(FFmt->start_time) / AV_TIME_BASE : 0.0;
  // The stream's own duration is preferred; the container's is the fallback, and the length stays
  // 0 when neither is known.
  if (st->duration > 0)
    FLength = static_cast<double>(st->duration) * av_q2d(st->time_base);
  else if (FFmt->duration > 0)
    FLength = static_cast<double>(FFmt->duration) / AV_TIME_BASE;
  return {};
}

bool TSoundReader::Next(AVFrame* frame, std::string& error) {
  for (;;) {
    const int got = av::avcodec_receive_frame(FDec.get(), frame);
    // FDecoded marks that sound has come, after which read errors count as the end.
    if (got == 0) return FDecoded = true;
    if (got == AVERROR_EOF) return false;
    // Only EAGAIN, meaning the decoder needs input, goes on to read a packet.
    if (got != AVERROR(EAGAIN)) {
      error = ErrorText(FFile + ": cannot decode the sound", got);
      return false;
    }
    // Checks the stop about every 16 packets; a read that blocks is ended by the interrupt
    // callback instead.
    if (++FSinceStopPoll >= 16) {
      FSinceStopPoll = 0;
      if (FStop->Check()) return false;
    }
    const int ret = av::av_read_frame(FFmt.get(), FPacket.get());
    // A read cut short by a stop fails, and this reports it as a stop, not an error.
    if (ret < 0 && FStop->Stopped) return false;
    if (ret < 0 && ret != AVERROR_EOF && !FDecoded) {
      error = ErrorText("Cannot read " + FFile, ret);
      return false;
    }
    // At the end, or after a tolerated read error, a null packet drains the decoder. It then
    // returns its last frames and finally AVERROR_EOF, which ends the loop.
    if (ret < 0) {
      av::avcodec_send_packet(FDec.get(), nullptr);
      continue;
    }
    // A damaged packet is skipped: the sound around it still measures.
    if (FPacket->stream_index == FIndex) av::avcodec_send_packet(FDec.get(), FPacket.get());
    // Every packet, including those of other streams, is unreferenced so FPacket can be reused.
    av::av_packet_unref(FPacket.get());
  }
}

bool TSoundReader::Rewind() {
  // Flushing first drops frames buffered from the old position. The seek target is in AV_TIME_BASE
  // units because the stream index is -1, and BACKWARD lands at or before it.
  av::avcodec_flush_buffers(FDec.get());
  return av::av_seek_frame(FFmt.get(), -1, FFmt->start_time != AV_NOPTS_VALUE ? FFmt->start_time : 0,
                           AVSEEK_FLAG_BACKWARD) >= 0;
}

bool TSoundReader::Stopped() const { return FStop != nullptr && FStop->Stopped; }

double TSoundReader::Seconds(const AVFrame* frame, double otherwise) const {
  // best_effort_timestamp is preferred, and pts is the fallback.
  const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  // For example, ts 48000 in a 1/48000 time base with a file start of 0.5 s gives 1.0 − 0.5 = 0.5
  // s.
  return ts != AV_NOPTS_VALUE ? static_cast<double>(ts) * av_q2d(FFmt->streams[FIndex]->time_base) - FFileStart
                              : otherwise;
}

}  // namespace qv::sync
