// Progress report and statistics: the progress line or event and the final
// statistics line. The reporter does the arithmetic and the text; the engine
// gathers its figures and fires the event or logs the line.
#include "engine/Progress.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/TranscodeRun.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

// Appends bounded text, as the line is kept within 1024 bytes.
void Append(std::string& buf, const std::string& piece) {
  constexpr std::size_t kLimit = 1023;
  if (buf.size() < kLimit) buf.append(piece, 0, kLimit - buf.size());
}

}  // namespace

TOutputTotals OutputTotals(const std::vector<TOutputStream>& streams) {
  TOutputTotals t;
  for (const TOutputStream& ost : streams) {
    const AVMediaType type = ost.st != nullptr ? ost.st->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
    std::int64_t payload = ost.payload_bytes;
    // Join mode's further groups share the first group's chain: counted once.
    if (ost.join_of < 0) {
      const TChainReport& r = ost.coder->report;
      payload += r.payload_bytes;
      t.headers += r.header_bytes;
      t.dup += r.dup;
      t.drop += r.drop;
    }
    if (type == AVMEDIA_TYPE_VIDEO) t.video += payload;
    if (type == AVMEDIA_TYPE_AUDIO) t.audio += payload;
  }
  return t;
}

TProgressLine TProgressReporter::Compose(const std::vector<TStreamFigures>& streams, std::int64_t total_size,
                                         std::int64_t elapsed, bool last, bool broken, bool qpHist) {
  TProgressLine r;
  std::string& buf = r.text;
  std::int64_t pts = std::numeric_limits<std::int64_t>::max();
  bool vid = false;
  // The output time is that of the stream furthest behind among those still
  // running: a track that has ended must not hold the rest back. Once all
  // have ended, the output is as long as its longest track.
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();
  for (const TStreamFigures& s : streams) {
    const TChainReport& report = *s.report;
    const AVCodecContext* enc = s.enc;
    r.quality = s.copy || !report.has_coded_frame ? -1.0f : static_cast<float>(report.coded_quality) / FF_QP2LAMBDA;
    if (vid && s.type == AVMEDIA_TYPE_VIDEO) Append(buf, Format("q=%2.1f ", static_cast<double>(r.quality)));
    if (!vid && s.type == AVMEDIA_TYPE_VIDEO && s.show_fps) {
      if (s.frames < 1) continue;
      r.frame_number = s.frames;
      const float t = static_cast<float>(elapsed) / 1000000.0f;
      r.fps = t > 1 ? static_cast<int>(static_cast<float>(r.frame_number) / t + 0.5f) : 0;
      Append(buf, Format("frame=%5d fps=%3d q=%3.1f ", r.frame_number, r.fps, static_cast<double>(r.quality)));
      if (last) Append(buf, "L");
      if (qpHist) {
        const long qp = std::lround(r.quality);
        if (qp >= 0 && qp < static_cast<long>(FQpHistogram.size())) ++FQpHistogram[static_cast<std::size_t>(qp)];
        for (int j = 0; j < 32; ++j)
          Append(buf, Format("%X", static_cast<int>(std::lround(std::log2(FQpHistogram[static_cast<std::size_t>(j)] + 1)))));
      }
      if (enc != nullptr && (enc->flags & AV_CODEC_FLAG_PSNR)) {
        double error_sum = 0, scale_sum = 0;
        const char kPlanes[] = {'Y', 'U', 'V'};
        Append(buf, "PSNR=");
        for (int j = 0; j < 3; ++j) {
          double error = last ? static_cast<double>(enc->error[j])
                              : static_cast<double>(report.coded_error[static_cast<std::size_t>(j)]);
          double scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
          if (last) scale *= r.frame_number;
          if (j > 0) scale /= 4;
          error_sum += error;
          scale_sum += scale;
          Append(buf, Format("%c:%2.2f ", kPlanes[j], -10.0 * std::log10(error / scale)));
        }
        Append(buf, Format("*:%2.2f ", -10.0 * std::log10(error_sum / scale_sum)));
      }
      vid = true;
    }
    longest = std::max(longest, s.muxed);
    if (!s.ended) pts = std::min(pts, s.muxed);
  }
  if (longest != std::numeric_limits<std::int64_t>::min() &&
      (pts == std::numeric_limits<std::int64_t>::max() || (last && !broken)))
    pts = longest;
  if (pts == std::numeric_limits<std::int64_t>::max()) pts = 0;
  r.pts = pts;

  const int secs = static_cast<int>(pts / 1000000);
  const int us = static_cast<int>(pts % 1000000);
  const int hours = secs / 3600;
  const int mins = (secs / 60) % 60;
  const int ss = secs % 60;
  r.bitrate = pts != 0 ? static_cast<double>(total_size) * 8 / (static_cast<double>(pts) / 1000.0) : 0;
  Append(buf, Format("size=%8.0fkB time=%02d:%02d:%02d.%02d bitrate=%6.1fkbits/s",
                     static_cast<double>(total_size) / 1024.0, hours, mins, ss, (100 * us) / 1000000, r.bitrate));
  return r;
}

std::string TProgressReporter::Summary(const TOutputTotals& totals, std::int64_t total_size) {
  const std::int64_t raw = totals.video + totals.audio + totals.headers;
  // Without payload there is nothing to compare the overhead with.
  const std::string overhead =
      raw != 0 ? Format("%f%%", static_cast<double>(total_size - raw) * 100.0 / static_cast<double>(raw)) : "unknown";
  return Format("video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %s",
                static_cast<double>(totals.video) / 1024.0, static_cast<double>(totals.audio) / 1024.0,
                static_cast<double>(totals.headers) / 1024.0, overhead.c_str());
}

void TTranscodeRun::report_progress(int file_index, bool is_last_report, std::int64_t timer_start,
                                    std::int64_t cur_time) {
  if (!FEngine.Fprint_stats && !is_last_report && !FEngine.FOnProgress) return;

  // The bytes written so far, as the muxer of output 0 last told them (the
  // larger of the file's size and the write position).
  std::int64_t total_size = 0;
  if (FEngine.Fnb_output_files() > 0) total_size = std::max<std::int64_t>(Foutput_files[0].bytes_written, 0);

  int first = 0;
  int count = FEngine.Fnb_output_streams();
  if (FEngine.FJoinMode) {
    const int k = file_index >= 0 ? file_index : FEngine.Fnb_input_files() - 1;
    first = FEngine.Fnb_output_streams_join * k;
    count = FEngine.Fnb_output_streams_join;
  }
  std::vector<TStreamFigures> figures;
  for (int i = first; i < first + count && i < FEngine.Fnb_output_streams(); ++i) {
    const TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
    TStreamFigures& f = figures.emplace_back();
    f.type = ost.st->codecpar->codec_type;
    f.copy = ost.stream_copy != 0;
    f.show_fps = !ost.not_show_fps;
    f.frames = frames_of(ost);
    f.report = &ost.coder->report;
    f.enc = ost.coder->enc_ctx.get();
    f.muxed = ost.MuxedTime();
    // Its input has ended or it reached the recording time.
    f.ended = ost.is_past_recording_time != 0 ||
              (ost.source_index >= 0 &&
               Finput_files[static_cast<std::size_t>(
                                Finput_streams[static_cast<std::size_t>(ost.source_index)].file_index)]
                       .eof_reached != 0);
  }
  const TProgressLine line =
      FReporter.Compose(figures, total_size, cur_time - timer_start, is_last_report, FEngine.FBroken,
                        FEngine.Fqp_hist != 0);
  std::string buf = line.text;
  // A finished run knows its length: the total is what was written.
  if (is_last_report && !FEngine.FBroken && line.pts > 0) FEngine.FOutputDuration = line.pts;

  const TOutputTotals totals = OutputTotals(Foutput_streams);
  if (totals.dup || totals.drop)
    Append(buf, Format(" dup=%lld drop=%lld", static_cast<long long>(totals.dup), static_cast<long long>(totals.drop)));
  if (FShowDupOrDrop && FEngine.FOnProgress) {
    FShowDupOrDrop = false;
    FFLogger().Log(&FEngine, TLogLevel::llInfo, buf);
  }

  if (FEngine.FOnProgress) {
    const TProgressInfo info{0, is_last_report ? -1 : file_index, line.frame_number, line.fps, line.quality,
                             static_cast<float>(line.bitrate), total_size, line.pts, FEngine.FOutputDuration};
    FEngine.FOnProgress(FEngine, info);
  } else if (FEngine.Fprint_stats)
    FFLogger().Log(&FEngine, TLogLevel::llInfo, buf);

  if (is_last_report) {
    FFLogger().Log(&FEngine, TLogLevel::llInfo, TProgressReporter::Summary(totals, total_size));
    if (totals.video + totals.audio + totals.headers == 0)
      FFLogger().Log(&FEngine, TLogLevel::llWarning,
                     "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)");
  }
}

}  // namespace qv
