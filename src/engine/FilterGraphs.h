// Filter graphs of sound and of several inputs: the -af graph of one encoded
// audio stream, and the -filter_complex graphs, whose inputs are decoded input
// streams and whose outputs feed output streams of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/FunctionRef.h"
#include "runtime/AvHandles.h"
#include "runtime/FFmpegApi.h"

namespace qv {

class TCustomFFmpeg;
class TLogSender;
struct TInputStream;
struct TOptionsContext;
struct TOutputStream;
struct TSetupFailure;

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
// The arguments of an abuffer source for sound in this format, rate and layout.
std::string AbufferArgs(AVSampleFormat fmt, int rate, const AVChannelLayout& layout);
// -af's graph: abuffer -> chain -> aformat(constraints) -> abuffersink. 0, or
// the error with why.
int MakeAudioGraph(TAudioGraph& ag, const std::string& chain, AVSampleFormat fmt, int rate,
                   const AVChannelLayout& layout, const std::string& constraints, std::string& why);
// Where the drain of a graph whose source has ended stops, in units of
// `rate` from the output's start: the output's -t (recordingTime), else as
// far again as the output has come (at least a minute more). A filter such
// as apad would otherwise give without end.
std::int64_t DrainLimit(std::int64_t recordingTime, std::int64_t reached, int rate);
// -af: the stream's graph is made at set-up from the decoder's parameters (so
// a bad chain fails the set-up), and made again by the chain when the decoded
// frames differ. The encoder takes what the graph gives, within what it and
// the options allow; sender: the job's, for the log.
TSetupFailure complete_filtered_audio(TOutputStream& ost, const TInputStream& ist, const TLogSender* sender);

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

// The job's -filter_complex graphs. Their pads are bound when an output file
// opens, the graphs made at set-up, and run on the job's thread: decoded
// frames go in, what the outputs give goes to their streams' chains. The
// engine's tables (streams, files, the scheduler's clocks) are the job's:
// the graphs read and write them on the job's thread only.
class TComplexGraphs {
 public:
  explicit TComplexGraphs(TCustomFFmpeg& engine) : FEngine(engine) {}
  TComplexGraphs(const TComplexGraphs&) = delete;
  TComplexGraphs& operator=(const TComplexGraphs&) = delete;

  // The table of graphs (-filter_complex adds one; the stages read them).
  void Add(const std::string& text) { FGraphs.emplace_back().text = text; }
  std::size_t size() const { return FGraphs.size(); }
  void clear() { FGraphs.clear(); }
  TComplexGraph& operator[](std::size_t g) { return FGraphs[g]; }
  const TComplexGraph& operator[](std::size_t g) const { return FGraphs[g]; }
  std::vector<TComplexGraph>::iterator begin() { return FGraphs.begin(); }
  std::vector<TComplexGraph>::iterator end() { return FGraphs.end(); }
  std::vector<TComplexGraph>::const_iterator begin() const { return FGraphs.begin(); }
  std::vector<TComplexGraph>::const_iterator end() const { return FGraphs.end(); }

  // The graphs' pads, read once the inputs are open; 0 or -1 with the job's
  // FLastErrMsg (join: the output joins its inputs, which no graph can).
  int bind_complex_graphs(bool join);
  // Output streams in oc for the graph output labelled label ("": every
  // unlabelled output not yet taken). 0 or -1 with the job's FLastErrMsg.
  int map_graph_outputs(TOptionsContext& o, AVFormatContext* oc, const std::string& label);
  // A graph's unlabelled output gives the first output file this type.
  bool graph_gives(AVMediaType type) const;
  // Makes graph g with its sources and sinks; at set-up.
  TSetupFailure configure_complex_graph(int g);
  // Output stream index takes its encoder's parameters from its graph output.
  TSetupFailure complete_graph_output(int index);
  // A decoded frame of input stream ist_index to every graph input bound to it.
  void feed_complex_graphs(int ist_index, const AVFrame* frame);
  // Input file_index has ended: its streams' graph inputs are told so, once
  // drain (the run's) has had their decoders give up what they hold back.
  void end_complex_inputs(int file_index, TFunctionRef<void(int ist_index)> drain);
  // The run ends: every graph input is told so; the outputs are reaped.
  void end_complex_graphs();
  // The input stream whose input the stream waits on: its source, or the
  // graph input fed least; -1 when none can be read.
  int stream_to_read(const TOutputStream& ost) const;
  // " [label] of filter graph #g", for the stream-mapping report.
  std::string graph_output_name(const TOutputStream& ost) const;

 private:
  void reap_complex_graph(TComplexGraph& graph);

  TCustomFFmpeg& FEngine;
  std::vector<TComplexGraph> FGraphs;
};

}  // namespace qv
