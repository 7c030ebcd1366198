// The input reader: one input file's packets, in order, onto the job's time
// line, with the span read (how far the file got, how long one pass is).
#include "engine/stages/Demuxer.h"

#include <algorithm>
#include <cmath>

#include "engine/FFmpegRecords.h"  // TIoWatch
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

int TDemuxer::ReadPacket(AVPacket* pkt) {
  watch->Stamp();
  const int ret = av::av_read_frame(ctx.get(), pkt);
  if (ret < 0) return ret;
  const std::int64_t t = pkt->pts != kNoPts ? pkt->pts : pkt->dts;
  if (t == kNoPts || pkt->stream_index >= static_cast<int>(ctx->nb_streams)) return ret;
  const AVRational tb = ctx->streams[pkt->stream_index]->time_base;
  const std::int64_t start = av::av_rescale_q(t, tb, kTimeBaseQ);
  const std::int64_t end = av::av_rescale_q(t + std::max<std::int64_t>(pkt->duration, 0), tb, kTimeBaseQ);
  if (read_start == kNoPts || start < read_start) read_start = start;
  if (read_end == kNoPts || end > read_end) read_end = end;
  return ret;
}

void TDemuxer::Configure(const TJumpRule& rule, std::vector<TDemuxStream> streams, bool mayLoop) {
  FRule = rule;
  FStreams = std::move(streams);
  FClocks.assign(FStreams.size(), TStreamClock{});
  FMayLoop = mayLoop;
}

TDemuxer::TStep TDemuxer::Step(AVPacket* pkt) {
  int ret = ReadPacket(pkt);
  // A pass that read nothing new cannot start another: no second rewind.
  if (ret == AVERROR_EOF && loop != 0 && FMayLoop && Rewind()) ret = ReadPacket(pkt);
  if (ret == AVERROR(EAGAIN)) return {TStatus::TryAgain, ret};
  if (ret < 0) {
    eof_reached = 1;
    return {ret == AVERROR_EOF ? TStatus::End : TStatus::Error, ret};
  }
  const int stream = pkt->stream_index;
  if (stream < 0 || static_cast<std::size_t>(stream) >= FStreams.size() || !FStreams[static_cast<std::size_t>(stream)].used)
    return {TStatus::Packet, 0};
  TStreamClock& clock = FClocks[static_cast<std::size_t>(stream)];
  FixPacketTimes(stream, pkt, clock);
  if (pkt->dts != kNoPts) {
    const AVRational tb = FStreams[static_cast<std::size_t>(stream)].time_base;
    clock.pts = av::av_rescale_q(pkt->dts, tb, kTimeBaseQ);
    clock.next_pts = clock.pts + (pkt->duration > 0 ? av::av_rescale_q(pkt->duration, tb, kTimeBaseQ) : 0);
  }
  return {TStatus::Packet, 0};
}

void TDemuxer::FixPacketTimes(int stream, AVPacket* pkt, const TStreamClock& clock) {
  const TDemuxStream& ds = FStreams[static_cast<std::size_t>(stream)];
  const TJumpRule& rule = FRule;
  const AVRational tb = ds.time_base;
  if (ts_offset != 0) {
    const std::int64_t offset = av::av_rescale_q(ts_offset, kTimeBaseQ, tb);
    if (pkt->dts != kNoPts) pkt->dts += offset;
    if (pkt->pts != kNoPts) pkt->pts += offset;
  }
  if (ds.ts_scale != 1.0) {
    if (pkt->pts != kNoPts) pkt->pts = std::llrint(static_cast<double>(pkt->pts) * ds.ts_scale);
    if (pkt->dts != kNoPts) pkt->dts = std::llrint(static_cast<double>(pkt->dts) * ds.ts_scale);
  }
  // A jump away from where the stream was heading moves the file's offset by as much.
  if (pkt->dts == kNoPts || clock.next_pts == kNoPts || !(ctx->iformat->flags & AVFMT_TS_DISCONT) || rule.keep_times)
    return;
  const std::int64_t pkt_dts = av::av_rescale_q(pkt->dts, tb, kTimeBaseQ);
  const std::int64_t delta = pkt_dts - clock.next_pts;
  if (static_cast<double>(delta) < -rule.threshold_us ||
      (static_cast<double>(delta) > rule.threshold_us && ds.type != AVMEDIA_TYPE_SUBTITLE) ||
      pkt_dts + 1 < clock.pts) {
    ts_offset -= delta;
    FFLogger().LogFmt(rule.log_sender, TLogLevel::llDebug, "timestamp discontinuity %lld, new offset= %lld",
                      static_cast<long long>(delta), static_cast<long long>(ts_offset));
    const std::int64_t shift = av::av_rescale_q(delta, kTimeBaseQ, tb);
    pkt->dts -= shift;
    if (pkt->pts != kNoPts) pkt->pts -= shift;
  }
}

bool TDemuxer::Rewind() {
  // A pass without packets of any length would loop for ever in no time.
  if (read_start == kNoPts || read_end <= read_start) return false;
  AVFormatContext* ic = ctx.get();
  const std::int64_t start = ic->start_time != kNoPts ? ic->start_time : 0;
  if (av::avformat_seek_file(ic, -1, INT64_MIN, start, start, 0) < 0) return false;
  // The next pass follows the last one without a gap.
  ts_offset += read_end - read_start;
  if (loop > 0) --loop;
  return true;
}

std::optional<std::string> TDemuxer::EarlyEnd(int index, int err) const {
  const AVFormatContext* ic = ctx.get();
  const std::int64_t start = ic->start_time != kNoPts ? ic->start_time : 0;
  const std::int64_t read = read_end != kNoPts ? std::max<std::int64_t>(read_end - start, 0) : 0;
  const bool known = ic->duration != kNoPts && ic->duration > 0;
  // Demuxers often report a failed read as the end of the file: the I/O
  // context keeps the real cause.
  if (err == AVERROR_EOF && ic->pb != nullptr && ic->pb->error < 0) err = ic->pb->error;
  std::string reason;
  // Without a stop, only the read time-out asks for an immediate exit.
  if (watch->TimedOut() || err == AVERROR_EXIT) {
    reason = "connecting/reading timeout";
  } else if (err != AVERROR_EOF) {
    reason = ErrorText("", err).substr(2);
  } else {
    // A duration guessed from the bit rate is no promise of length.
    if (!known || ic->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
    if (read >= ic->duration - (AV_TIME_BASE / 2 + ic->duration / 100)) return std::nullopt;
    reason = "the file is cut short";
  }
  std::string text = Format("Input #%d ended early, after %s", index, TimeText(read).c_str());
  if (known) text += " of " + TimeText(ic->duration);
  return text + ": " + reason;
}

}  // namespace qv
