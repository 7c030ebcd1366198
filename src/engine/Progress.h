// The progress report's arithmetic and text: the progress line, its figures
// for the progress event, and the final statistics line. Fed on the job's
// thread from what the stages publish: each chain's TChainReport (atomics),
// each muxed stream's end position and the first output's bytes written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/FFmpegRecords.h"

namespace qv {

// What every output stream handed to the muxers, added up.
struct TOutputTotals {
  std::int64_t video = 0, audio = 0, headers = 0;  // bytes
  std::int64_t dup = 0, drop = 0;                  // pictures
};
// Any thread: reads only the streams' atomic counters (a copy's, a chain's report).
TOutputTotals OutputTotals(const std::vector<TOutputStream>& streams);

// One output stream as the report sees it.
struct TStreamFigures {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  bool copy = false;
  bool show_fps = true;
  int frames = 0;
  const TChainReport* report = nullptr;  // the chain's
  // The encoder's context, for PSNR: its flags and size, and its totals in
  // the last report (the stages are joined by then).
  const AVCodecContext* enc = nullptr;
  std::int64_t muxed = 0;  // microseconds the muxed stream has reached
  bool ended = false;      // its input has ended or it is past its window
};

// What one report says.
struct TProgressLine {
  std::string text;
  int frame_number = -1;
  int fps = -1;
  float quality = -1.0f;
  double bitrate = 0;     // kbit/s
  std::int64_t pts = 0;   // microseconds reached
};

class TProgressReporter {
 public:
  // The line for streams, of which the first output has total_size bytes,
  // elapsed microseconds into the run. last: the job's last report; broken:
  // the job was stopped (a stopped job's length is not what it wrote).
  TProgressLine Compose(const std::vector<TStreamFigures>& streams, std::int64_t total_size, std::int64_t elapsed,
                        bool last, bool broken, bool qpHist);
  // The statistics line of the last report and whether nothing was encoded.
  static std::string Summary(const TOutputTotals& totals, std::int64_t total_size);

 private:
  // The quantizers the progress line has shown (-qphist).
  std::array<int, 52> FQpHistogram{};
};

}  // namespace qv
