// Filter graphs of sound and of several inputs: the -af graph of one encoded
// audio stream, and the -filter_complex graphs, whose inputs are decoded input
// streams and whose outputs feed output streams of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/AvHandles.h"
#include "runtime/FFmpegApi.h"

namespace qv {

// abuffer -> the user's chain -> aformat (what the encoder takes) -> abuffersink.
// Made again when the decoded frames change format, rate or layout.
struct TAudioGraph {
  AvFilterGraph graph;
  AVFilterContext* src = nullptr;   // borrowed from graph
  AVFilterContext* sink = nullptr;  // borrowed from graph
  // What the source was made for.
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int sample_rate = 0;
  std::string layout;
  int channels = 0;
  bool ended = false;  // the source was told the end
  // -async in front of the graph: where the next input sample is due (in
  // the source's rate, from the output's start); kNoPts before the first.
  std::int64_t next_in = INT64_MIN;
  AvFrame out;
};

// The layout as filters write it ("stereo", "5.1", "3 channels").
std::string LayoutText(const AVChannelLayout& layout);
// Filters name channels by place: a bare channel count gets the usual layout for it.
void NamedLayout(AVChannelLayout& layout);
// -af's graph: abuffer -> chain -> aformat(constraints) -> abuffersink. 0, or
// the error with why.
int MakeAudioGraph(TAudioGraph& ag, const std::string& chain, AVSampleFormat fmt, int rate,
                   const AVChannelLayout& layout, const std::string& constraints, std::string& why);
// Where the drain of a graph whose source has ended stops, in units of
// `rate` from the output's start: the output's -t (recordingTime), else as
// far again as the output has come (at least a minute more). A filter such
// as apad would otherwise give without end.
std::int64_t DrainLimit(std::int64_t recordingTime, std::int64_t reached, int rate);

struct TGraphInput {
  std::string label;  // "" when the pad had none
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  int ist = -1;  // the input stream that feeds it
  AVFilterContext* src = nullptr;  // borrowed from the graph
  // Microseconds: where the frames fed so far end; the input choice reads the input furthest behind.
  std::int64_t fed_until = INT64_MIN;
  bool ended = false;
  // The scheduler's clock of this input (outputs' ids come first), and the
  // output start its seconds count from.
  int clock = -1;
  std::int64_t clock_origin = 0;
  // Sound: what the source was made for ("format/rate/layout"); frames that
  // differ (a decoder may say only with its first frame) go through swr.
  std::string made_for;
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int sample_rate = 0;
  AvSwrContext swr;
  std::string swr_from;
};

struct TGraphOutput {
  std::string label;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  int ost = -1;  // the output stream it feeds; -1 until mapped
  AVFilterContext* sink = nullptr;  // borrowed from the graph
  bool ended = false;
  // Microseconds: once every input has ended, where the output stops.
  std::int64_t end_limit = INT64_MIN;
};

// One -filter_complex graph. Its pads are read from the text when the first
// output file is opened (the inputs are known then); the graph is made at set-up.
struct TComplexGraph {
  std::string text;
  bool bound = false;
  std::vector<TGraphInput> inputs;
  std::vector<TGraphOutput> outputs;
  AvFilterGraph graph;
  bool configured = false;
  std::string fallback_layout;  // for sound outputs whose layout nothing else fixes
};

}  // namespace qv
