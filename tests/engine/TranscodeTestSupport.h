// Running jobs through the engine and looking at what they wrote: our own
// packet reader, ffprobe as an independent black box, and a job builder that
// follows the encoder's per-file order (options, presets, open).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.h"

namespace qv::test {

struct TPacketInfo {
  std::int64_t pts_us = 0;
  std::int64_t dts_us = 0;
  std::int64_t dur_us = 0;
  bool key = false;
};

struct TMediaSummary {
  bool opened = false;
  std::vector<std::string> streams;  // "video:mpeg4", "audio:aac", ...
  std::vector<std::vector<TPacketInfo>> packets;
  // Span of a stream in microseconds: first pts to the end of the last packet.
  double Seconds(std::size_t s) const {
    if (packets[s].empty()) return 0;
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const TPacketInfo& p : packets[s]) {
      lo = std::min(lo, p.pts_us);
      hi = std::max(hi, p.pts_us + p.dur_us);
    }
    return static_cast<double>(hi - lo) / 1e6;
  }
};

// Every packet of every stream, read with the libraries.
inline TMediaSummary ReadMedia(const std::string& path) {
  TMediaSummary m;
  AvInputContext ic;
  if (av::avformat_open_input(Out(ic), path.c_str(), nullptr, nullptr) < 0) return m;
  if (av::avformat_find_stream_info(ic.get(), nullptr) < 0) return m;
  m.opened = true;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* par = ic->streams[i]->codecpar;
    const char* type = av::av_get_media_type_string(par->codec_type);
    m.streams.push_back(std::string(type ? type : "unknown") + ":" + av::avcodec_get_name(par->codec_id));
  }
  m.packets.resize(ic->nb_streams);
  AvPacket pkt(av::av_packet_alloc());
  while (av::av_read_frame(ic.get(), pkt.get()) >= 0) {
    const AVRational tb = ic->streams[pkt->stream_index]->time_base;
    TPacketInfo p;
    p.pts_us = av::av_rescale_q(pkt->pts != kNoPts ? pkt->pts : pkt->dts, tb, kTimeBaseQ);
    p.dts_us = av::av_rescale_q(pkt->dts, tb, kTimeBaseQ);
    p.dur_us = av::av_rescale_q(pkt->duration, tb, kTimeBaseQ);
    p.key = pkt->flags & AV_PKT_FLAG_KEY;
    m.packets[static_cast<std::size_t>(pkt->stream_index)].push_back(p);
    av::av_packet_unref(pkt.get());
  }
  return m;
}

// ffprobe's view of each stream: "type:codec:packets".
inline std::vector<std::string> ProbeStreams(const std::string& path) {
  const std::string text = Capture(
      "ffprobe -v error -count_packets -show_entries stream=codec_type,codec_name,nb_read_packets -of csv=p=0 '" + path +
      "'");
  std::vector<std::string> rows;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty()) rows.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // ffprobe prints codec_name,codec_type,nb_read_packets.
  for (std::string& r : rows) {
    const std::size_t a = r.find(','), b = r.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    r = r.substr(a + 1, b - a - 1) + ":" + r.substr(0, a) + ":" + r.substr(b + 1);
  }
  return rows;
}

// ffprobe's duration of the file in seconds; -1 when it has none.
inline double ProbeDuration(const std::string& path) {
  const std::string text =
      Capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  try {
    return std::stod(text);
  } catch (...) {
    return -1;
  }
}

struct TInputSpec {
  std::string options;
  std::string file;
};

// Builds a job as the encoder does: per file its options, then the file.
// Returns "" or the failure text.
inline std::string BuildJob(TCustomFFmpeg& e, const std::vector<TInputSpec>& inputs, const std::string& outOptions,
                            const std::string& out) {
  try {
    for (const TInputSpec& in : inputs) {
      e.ParseOptions(in.options);
      if (e.OpenInputFile(nullptr, in.file) < 0) return e.LastErrMsg();
    }
    e.ParseOptions(outOptions);
    if (e.OpenOutputFile(out, false) < 0) return e.LastErrMsg();
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "";
}

}  // namespace qv::test
