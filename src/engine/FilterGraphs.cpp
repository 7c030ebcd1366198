// Filter graphs of sound (-af) and graphs of several inputs (-filter_complex):
// making them, feeding them decoded frames, and handing what they give to the
// encoders. Streams without either keep the audio and video paths as they are.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/FFmpeg.h"
#include "engine/stages/EncoderFormats.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

// Builds the key that says which sound parameters a frame has: the sample format's name, the rate
// and the layout text, joined by slashes. A frame whose key equals the one its abuffer was made
// for goes in as it is; any other key goes through a resampler first.
std::string SoundKey(int format, int rate, const AVChannelLayout& layout) {
  return Format("%s/%d/%s", SampleFmtName(static_cast<AVSampleFormat>(format)), rate, LayoutText(layout).c_str());
}

// The filters of a graph text, in order: name and arguments (unquoted as
// the parser reads them).
struct TFilterStep {
  // name runs up to the first '=', ',', ';', '[' or blank. args is the text after '=' with
  // backslash escapes and single quotes resolved and trailing unquoted blanks dropped.
  std::string name, args;
};
// Reads a graph text well enough to name its filters. It skips [labels], takes a name, and if '='
// follows it takes arguments up to ',', ';' or '['. Example: "[in] volume='0.5' , apad [out]"
// gives {volume, "0.5"} then {apad, ""}. The blank after the closing quote is appended but later
// trimmed, because kept stays at 3.
std::vector<TFilterStep> FilterSteps(const std::string& text) {
  std::vector<TFilterStep> steps;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The cast to unsigned char is needed because isspace on a negative char is undefined.
  const auto skipSpace = [&] {
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  // A '[' with no closing ']' consumes the rest of the text, which ends the scan.
  const auto skipLabels = [&] {
    for (skipSpace(); i < n && text[i] == '['; skipSpace()) {
      const std::size_t end = text.find(']', i);
      i = end == std::string::npos ? n : end + 1;
    }
  };
  while (i < n) {
    // before lets the loop step one character itself if a pass consumed nothing, so the scan
    // always ends.
    const std::size_t before = i;
    skipLabels();
    const std::size_t start = i;
    while (i < n && std::strchr("=,;[ \t\r\n", text[i]) == nullptr) ++i;
    TFilterStep step{text.substr(start, i - start), {}};
    skipSpace();
    if (i < n && text[i] == '=') {
      std::size_t kept = 0;  // length of args up to its last quoted or non-blank character
      for (++i; i < n; ++i) {
        const char c = text[i];
        if (c == ',' || c == ';' || c == '[') break;
        // A backslash takes the next character literally and counts it as kept, even a blank. A
        // backslash as the last character falls to the plain branch below.
        if (c == '\\' && i + 1 < n) {
          step.args += text[++i];
          kept = step.args.size();
        } else if (c == '\'') {
          const std::size_t close = text.find('\'', i + 1);
          const std::size_t stop = close == std::string::npos ? n : close;
          step.args += text.substr(i + 1, stop - i - 1);
          kept = step.args.size();
          i = stop;
        } else if (!step.args.empty() || !std::isspace(static_cast<unsigned char>(c))) {
          step.args += c;
          if (!std::isspace(static_cast<unsigned char>(c))) kept = step.args.size();
        }
      }
      // This cuts trailing unquoted blanks, for example "0.5 " becomes "0.5".
      step.args.resize(kept);
    }
    // Empty names, as from ";;" or a pad that has only labels, yield no step.
    if (!step.name.empty()) steps.push_back(std::move(step));
    skipLabels();
    // At most one separator is consumed here; the next pass skips blanks and labels before the
    // name.
    if (i < n && (text[i] == ',' || text[i] == ';')) ++i;
    if (i == before) ++i;
  }
  return steps;
}

// Why the parser refused a graph text (it says so only in its log, and
// frees what it made): the first filter that cannot be made on its own.
std::string ParseFailure(const std::string& text, int err) {
  // Each step is made on its own in a fresh scratch graph that lives for one iteration only, so
  // earlier checks leave nothing behind. The first filter that is unknown, or that refuses its
  // arguments, names the cause. If every step can be made alone, the parser's own error code is
  // all that is left to report.
  for (const TFilterStep& step : FilterSteps(text)) {
    const AVFilter* filter = av::avfilter_get_by_name(step.name.c_str());
    if (filter == nullptr) return Format("no filter is named \"%s\"", step.name.c_str());
    AvFilterGraph scratch(av::avfilter_graph_alloc());
    if (!scratch) throw std::bad_alloc();
    AVFilterContext* ctx = nullptr;
    // Empty arguments are passed as nullptr, so the filter takes its defaults, as the real parse
    // would.
    if (const int made = av::avfilter_graph_create_filter(&ctx, filter, "check",
                                                          step.args.empty() ? nullptr : step.args.c_str(), nullptr,
                                                          scratch.get());
        made < 0)
      return ErrorText(Format("filter \"%s\" with \"%s\"", step.name.c_str(), step.args.c_str()), made);
  }
  return ErrorText("the graph", err);
}

// The first pad left without a link; "" when every pad has one.
std::string UnconnectedPad(const AVFilterGraph* graph) {
  // Filters are walked in the graph's order, inputs before outputs, so the message names the first
  // open pad found. It runs before config, so the error can name the pad rather than just the
  // failing graph.
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    const AVFilterContext* f = graph->filters[i];
    for (unsigned p = 0; p < f->nb_inputs; ++p)
      if (f->inputs[p] == nullptr) return Format("input pad %u of filter \"%s\" is not connected", p, f->filter->name);
    for (unsigned p = 0; p < f->nb_outputs; ++p)
      if (f->outputs[p] == nullptr) return Format("output pad %u of filter \"%s\" is not connected", p, f->filter->name);
  }
  return {};
}

// Makes a filter; on failure why says which.
AVFilterContext* MakeFilter(AVFilterGraph* graph, const char* filter, const std::string& name, const std::string& args,
                            int& err, std::string& why) {
  // On success err is the library's non-negative result and the filter belongs to graph. On
  // failure why names the filter with its arguments, and nullptr is returned.
  AVFilterContext* ctx = nullptr;
  err = av::avfilter_graph_create_filter(&ctx, av::avfilter_get_by_name(filter), name.c_str(),
                                         args.empty() ? nullptr : args.c_str(), nullptr, graph);
  if (err < 0) {
    why = ErrorText(Format("filter \"%s\" (%s)", filter, args.c_str()), err);
    return nullptr;
  }
  return ctx;
}

// Filters that take any channel count may give a layout without names;
// encoders that list no layouts take it.
constexpr const char* kAnyChannels = "all_channel_counts=1";

// Returns a one-entry in/out list pointing at pad 0 of ctx, owned by the returned holder. The name
// is duplicated, so the list owns its own copy.
AvFilterInOut NewInOut(const char* name, AVFilterContext* ctx) {
  AvFilterInOut io(av::avfilter_inout_alloc());
  if (!io) throw std::bad_alloc();
  io->name = av::av_strdup(name);
  io->filter_ctx = ctx;
  io->pad_idx = 0;
  return io;
}


// Joins an end-terminated library list with '|', the separator aformat and format take for
// alternatives. A null list gives "". Example: sample formats {s16, flt, NONE} give their two
// names as "s16|flt".
template <typename T, typename Name>
std::string JoinList(const T* list, T end, Name name) {
  std::string text;
  for (const T* p = list; p != nullptr && !(*p == end); ++p) text += (text.empty() ? "" : "|") + name(*p);
  return text;
}

}  // namespace

// The time base is set to 1/rate so a frame's pts counts samples, matching how the feed rescales
// pts. Example: 48000 gives "time_base=1/48000:sample_rate=48000:…".
std::string AbufferArgs(AVSampleFormat fmt, int rate, const AVChannelLayout& layout) {
  return Format("time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", rate, rate, SampleFmtName(fmt),
                LayoutText(layout).c_str());
}

std::string LayoutText(const AVChannelLayout& layout) {
  // Descriptions longer than the 128-byte buffer are truncated.
  char text[128] = "";
  av::av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

// Filters name channels by place: a bare channel count gets the usual layout for it.
void NamedLayout(AVChannelLayout& layout) {
  // Only a layout of unspecified order is replaced; layouts of native or custom order are left as
  // they are. A bare count of n channels becomes the library's default layout for n.
  if (layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
  const int n = layout.nb_channels;
  av::av_channel_layout_uninit(&layout);
  av::av_channel_layout_default(&layout, n);
}

// -af's graph: abuffer -> chain -> aformat(constraints) -> abuffersink. 0, or
// the error with why.
int MakeAudioGraph(TAudioGraph& ag, const std::string& chain, AVSampleFormat fmt, int rate,
                   const AVChannelLayout& layout, const std::string& constraints, std::string& why) {
  // Resetting frees any earlier graph, and src and sink are cleared, so a failure leaves no stale
  // filter pointers in ag.
  ag.graph.reset(av::avfilter_graph_alloc());
  ag.src = ag.sink = nullptr;
  if (!ag.graph) return AVERROR(ENOMEM);
  AVFilterGraph* graph = ag.graph.get();
  int err = 0;
  AVFilterContext* src = MakeFilter(graph, "abuffer", "src", AbufferArgs(fmt, rate, layout), err, why);
  if (src == nullptr) return err;
  AVFilterContext* sink = MakeFilter(graph, "abuffersink", "out", kAnyChannels, err, why);
  if (sink == nullptr) return err;
  AVFilterContext* format = MakeFilter(graph, "aformat", "format", constraints, err, why);
  if (format == nullptr) return err;
  // aformat is linked to the sink before parsing, so the user's chain only has to fill the gap
  // between src and aformat.
  if ((err = av::avfilter_link(format, 0, sink, 0)) < 0) return err;
  // The parser links the chain's default input label "in" to the open output of src, and its "out"
  // label to the open input of aformat. parse_ptr takes and updates both lists, so they are
  // released from their holders and freed by hand afterwards.
  AVFilterInOut* out = NewInOut("in", src).release();
  AVFilterInOut* in = NewInOut("out", format).release();
  err = av::avfilter_graph_parse_ptr(graph, chain.c_str(), &in, &out, nullptr);
  av::avfilter_inout_free(&in);
  av::avfilter_inout_free(&out);
  if (err < 0) {
    // The parser reports its reason only in its log, so ParseFailure reparses the chain step by
    // step to name the cause.
    why = ParseFailure(chain, err);
    return err;
  }
  if (why = UnconnectedPad(graph); !why.empty()) return AVERROR(EINVAL);
  if ((err = av::avfilter_graph_config(graph, nullptr)) < 0) {
    why = ErrorText("the graph", err);
    return err;
  }
  // These fields are written only after config succeeds. A failed build keeps src and sink null.
  ag.src = src;
  ag.sink = sink;
  ag.format = fmt;
  ag.sample_rate = rate;
  ag.layout = LayoutText(layout);
  ag.channels = layout.nb_channels;
  ag.ended = false;
  return 0;
}

// Where the drain of a graph whose source has ended stops, in units of
// `rate` from the output's start: the output's -t, else as far again as the
// output has come (at least a minute more). A filter such as apad would
// otherwise give without end.
std::int64_t DrainLimit(std::int64_t recordingTime, std::int64_t reached, int rate) {
  // Example with no -t and rate AV_TIME_BASE: having reached 30 s gives 30 s + max(30 s, 60 s) =
  // 90 s; having reached 120 s gives 240 s. With -t, the recording time is just rescaled to units
  // of 1/rate.
  if (recordingTime != kUnlimited) return av::av_rescale_q(recordingTime, kTimeBaseQ, AVRational{1, rate});
  return reached + std::max<std::int64_t>(reached, 60LL * rate);
}

// --- -af ---

// What the encoder may be given: the options' values, else what it lists.
static std::string AudioConstraints(const AVCodecContext* enc, const AVCodec* codec) {
  // Builds aformat's options as key=value pairs joined by ':'. Values set on the encoder win over
  // the codec's lists, and a key with an empty value is left out. Example: sample_fmt s16 set,
  // rate unset, codec rates {44100, 48000, 0} give "sample_fmts=s16:sample_rates=44100|48000".
  std::string c;
  const auto add = [&c](const char* key, const std::string& value) {
    if (!value.empty()) c += (c.empty() ? "" : ":") + std::string(key) + "=" + value;
  };
  if (enc->sample_fmt != AV_SAMPLE_FMT_NONE)
    add("sample_fmts", SampleFmtName(enc->sample_fmt));
  else if (codec != nullptr && codec->sample_fmts != nullptr)
    add("sample_fmts", JoinList(codec->sample_fmts, AV_SAMPLE_FMT_NONE,
                                [](AVSampleFormat f) { return std::string(SampleFmtName(f)); }));
  if (enc->sample_rate > 0)
    add("sample_rates", std::to_string(enc->sample_rate));
  else if (codec != nullptr && codec->supported_samplerates != nullptr)
    add("sample_rates", JoinList(codec->supported_samplerates, 0, [](int r) { return std::to_string(r); }));
  if (enc->ch_layout.nb_channels > 0) {
    add("channel_layouts", LayoutText(enc->ch_layout));
  } else if (codec != nullptr && codec->ch_layouts != nullptr) {
    std::string list;
    // The codec's layout list ends at an entry with zero channels.
    for (const AVChannelLayout* p = codec->ch_layouts; p->nb_channels != 0; ++p)
      list += (list.empty() ? "" : "|") + LayoutText(*p);
    add("channel_layouts", list);
  }
  // aformat wants one option at least.
  return c.empty() ? "sample_fmts=u8|s16|s32|flt|dbl|u8p|s16p|s32p|fltp|dblp|s64|s64p" : c;
}

// The user's values checked against the encoder the way the unfiltered path does.
static void FixAudioWishes(TOutputStream& ost, const TLogSender* sender) {
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  // Only values the options set are checked; unset ones stay open for the graph to choose.
  if (enc->sample_rate > 0) pick_sample_rate(enc, ost.enc, sender);
  if (enc->sample_fmt != AV_SAMPLE_FMT_NONE) pick_sample_format(enc, ost.enc, sender);
  // A channel count given without a layout gets the default layout for that count, so LayoutText
  // can name it for aformat.
  if (enc->ch_layout.nb_channels > 0) NamedLayout(enc->ch_layout);
}

// Takes the encoder's sound parameters from a configured sink.
static int TakeSinkAudio(TOutputStream& ost, AVFilterContext* sink) {
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  // The sink must already be configured: its negotiated format, rate and layout become the
  // encoder's.
  enc->sample_fmt = static_cast<AVSampleFormat>(av::av_buffersink_get_format(sink));
  enc->sample_rate = av::av_buffersink_get_sample_rate(sink);
  // The old layout is released before the sink writes the new one into the same struct.
  av::av_channel_layout_uninit(&enc->ch_layout);
  if (int err = av::av_buffersink_get_ch_layout(sink, &enc->ch_layout); err < 0) return err;
  NamedLayout(enc->ch_layout);
  // The time base is 1/sample rate; a rate of 0 is guarded to 1/1 so the fraction stays valid.
  enc->time_base = AVRational{1, enc->sample_rate > 0 ? enc->sample_rate : 1};
  TAudioChain& chain = ost.audio_chain();
  // The graph has already converted the sound, so the chain's own resampling is switched off.
  chain.audio_resample = 0;
  // The FIFO needs at least one channel; 1024 is its starting size in samples.
  chain.fifo.reset(av::av_audio_fifo_alloc(enc->sample_fmt, std::max(1, enc->ch_layout.nb_channels), 1024));
  return chain.fifo ? 0 : AVERROR(ENOMEM);
}

// Rejects -map_channel together with -af, then checks the user's values and builds the graph from
// the decoder's parameters. If the build fails and the encoder named no layout, it retries with
// the source's layout. On success it hands the sink's negotiated parameters to the encoder.
TSetupFailure complete_filtered_audio(TOutputStream& ost, const TInputStream& ist, const TLogSender* sender) {
  const std::string name = Format("-af \"%s\" of output stream #%d:%d", ost.avfilter->c_str(), ost.file_index, ost.index);
  if (ost.audio_channels_mapped > 0)
    return {AVERROR(EINVAL), Format("%s: -map_channel and -af cannot be used together", name.c_str())};
  FixAudioWishes(ost, sender);
  const AVCodecContext* dec = ist.dec_ctx.get();
  AVChannelLayout layout{};
  // The layout is copied because the decoder context is const here and NamedLayout may rewrite the
  // layout. A decoder with no channels is treated as stereo.
  if (av::av_channel_layout_copy(&layout, &dec->ch_layout) < 0) return {AVERROR(ENOMEM), ""};
  if (layout.nb_channels <= 0) av::av_channel_layout_default(&layout, 2);
  NamedLayout(layout);
  // Until the first frame says otherwise, the decoder's parameters.
  const AVSampleFormat fmt = dec->sample_fmt != AV_SAMPLE_FMT_NONE ? dec->sample_fmt : AV_SAMPLE_FMT_FLTP;
  const int rate = dec->sample_rate > 0 ? dec->sample_rate : 44100;
  std::string why;
  const std::string constraints = AudioConstraints(ost.coder->enc_ctx.get(), ost.enc);
  int err = MakeAudioGraph(ost.audio_chain().agraph, *ost.avfilter, fmt, rate, layout, constraints, why);
  // A chain that takes any channel count leaves the layout to choose: the source's.
  if (err < 0 && constraints.find("channel_layouts=") == std::string::npos) {
    std::string second;
    if (MakeAudioGraph(ost.audio_chain().agraph, *ost.avfilter, fmt, rate, layout,
                       constraints + ":channel_layouts=" + LayoutText(layout), second) >= 0)
      err = 0;
  }
  // The layout is released only after both attempts, because the retry still reads it.
  av::av_channel_layout_uninit(&layout);
  if (err >= 0) err = TakeSinkAudio(ost, ost.audio_chain().agraph.sink);
  if (err < 0)
    return {err, Format("Error opening filters: %s: %s", name.c_str(),
                        why.empty() ? ErrorText("the graph", err).c_str() : why.c_str())};
  return {};
}

// --- -filter_complex ---

namespace {

std::string GraphName(int g, const std::string& text) { return Format("-filter_complex #%d \"%s\"", g, text.c_str()); }

// A labelled pad is shown as [label]; an unlabelled one by direction, index and filter name.
std::string PadName(const std::string& label, const AVFilterContext* ctx, int pad, bool output) {
  if (!label.empty()) return "[" + label + "]";
  return Format("%s pad %d of filter \"%s\"", output ? "output" : "input", pad, ctx->filter->name);
}

}  // namespace

// For each graph not yet bound, parses its text into a throwaway graph only to read its open pads.
// It ties every open input pad to one input stream and records each open output's type. A bound
// graph is skipped. Any error sets FLastErrMsg and returns -1, leaving that graph unbound.
int TComplexGraphs::bind_complex_graphs(bool join) {
  TCustomFFmpeg& e = FEngine;
  for (std::size_t g = 0; g < FGraphs.size(); ++g) {
    TComplexGraph& cg = FGraphs[g];
    if (cg.bound) continue;
    const std::string name = GraphName(static_cast<int>(g), cg.text);
    if (join || e.FJoinMode) {
      e.FLastErrMsg = name + ": a filter graph cannot take part in a join";
      return -1;
    }
    AvFilterGraph probe(av::avfilter_graph_alloc());
    if (!probe) throw std::bad_alloc();
    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    const int err = av::avfilter_graph_parse2(probe.get(), cg.text.c_str(), &ins, &outs);
    // The holders own the pad lists, and probe owns the graph, so every early return below frees
    // them.
    AvFilterInOut insHolder(ins), outsHolder(outs);
    if (err < 0) {
      e.FLastErrMsg = name + ": " + ParseFailure(cg.text, err);
      return -1;
    }
    std::vector<TGraphInput> inputs;
    for (const AVFilterInOut* p = ins; p != nullptr; p = p->next) {
      TGraphInput in;
      in.label = p->name != nullptr ? p->name : "";
      in.type = av::avfilter_pad_get_type(p->filter_ctx->input_pads, p->pad_idx);
      const std::string pad = PadName(in.label, p->filter_ctx, p->pad_idx, false);
      const char* typeName = av::av_get_media_type_string(in.type);
      if (in.type != AVMEDIA_TYPE_AUDIO && in.type != AVMEDIA_TYPE_VIDEO) {
        e.FLastErrMsg = Format("%s: %s takes %s, which no input gives", name.c_str(), pad.c_str(), typeName ? typeName : "?");
        return -1;
      }
      // This graph's inputs are not stored in cg yet, so the local list covers pads already
      // resolved here and FGraphs covers other graphs. Example: two unlabelled video pads and
      // video streams 0 and 2 give the first pad stream 0 and the second stream 2.
      if (in.label.empty()) {
        // The first stream of the pad's type that no graph input has taken.
        for (int i = 0; i < e.Fnb_input_streams() && in.ist < 0; ++i) {
          if (e.Finput_streams[static_cast<std::size_t>(i)].st->codecpar->codec_type != in.type) continue;
          bool taken = std::any_of(inputs.begin(), inputs.end(), [i](const TGraphInput& o) { return o.ist == i; });
          for (const TComplexGraph& other : FGraphs)
            for (const TGraphInput& o : other.inputs) taken = taken || o.ist == i;
          if (!taken) in.ist = i;
        }
        if (in.ist < 0) {
          e.FLastErrMsg = Format("%s: no %s input stream is left for %s", name.c_str(), typeName, pad.c_str());
          return -1;
        }
      } else {
        // A label must start with digits, optionally followed by ':' and a stream specifier. "[1]"
        // gives file 1 and spec "", "[0:a]" gives file 0 and spec "a". "[x]" and "[0v]" are
        // refused.
        const char* rest = nullptr;
        const char* text = in.label.c_str();
        const bool digits = std::isdigit(static_cast<unsigned char>(text[0])) != 0;
        const long file = digits ? std::strtol(text, const_cast<char**>(&rest), 10) : -1;
        if (!digits || (*rest != '\0' && *rest != ':')) {
          e.FLastErrMsg = Format("%s: input %s names no input stream (input labels are file:stream, as [0:a])",
                               name.c_str(), pad.c_str());
          return -1;
        }
        // file cannot be negative here, since the label starts with a digit.
        if (file >= e.Fnb_input_files()) {
          e.FLastErrMsg = Format("%s: input %s names input file #%ld, which was not given", name.c_str(), pad.c_str(), file);
          return -1;
        }
        const TInputFile& f = e.Finput_files[static_cast<std::size_t>(file)];
        const std::string spec = *rest == ':' ? rest + 1 : "";
        // The first stream of the file that the specifier matches is taken, turned into a global
        // index by adding the file's ist_index. A negative match means the specifier cannot be
        // parsed.
        for (int i = 0; i < f.nb_streams && in.ist < 0; ++i) {
          const int match = check_stream_specifier(f.ctx.get(), f.ctx->streams[i], spec);
          if (match < 0) {
            e.FLastErrMsg = Format("%s: input %s: the stream specifier \"%s\" is malformed", name.c_str(), pad.c_str(),
                                 spec.c_str());
            return -1;
          }
          if (match > 0) in.ist = f.ist_index + i;
        }
        if (in.ist < 0) {
          e.FLastErrMsg = Format("%s: input %s matches no stream of input #%ld", name.c_str(), pad.c_str(), file);
          return -1;
        }
        const AVMediaType got = e.Finput_streams[static_cast<std::size_t>(in.ist)].st->codecpar->codec_type;
        if (got != in.type) {
          const char* gotName = av::av_get_media_type_string(got);
          e.FLastErrMsg = Format("%s: input %s is a stream of %s, the pad takes %s", name.c_str(), pad.c_str(),
                               gotName ? gotName : "?", typeName);
          return -1;
        }
      }
      inputs.push_back(std::move(in));
    }
    std::vector<TGraphOutput> outputs;
    for (const AVFilterInOut* p = outs; p != nullptr; p = p->next) {
      TGraphOutput out;
      out.label = p->name != nullptr ? p->name : "";
      // Outputs only get their types here; map_graph_outputs ties them to output streams.
      out.type = av::avfilter_pad_get_type(p->filter_ctx->output_pads, p->pad_idx);
      if (out.type != AVMEDIA_TYPE_AUDIO && out.type != AVMEDIA_TYPE_VIDEO) {
        e.FLastErrMsg = Format("%s: output %s gives neither sound nor pictures", name.c_str(),
                             PadName(out.label, p->filter_ctx, p->pad_idx, true).c_str());
        return -1;
      }
      outputs.push_back(std::move(out));
    }
    if (outputs.empty()) {
      e.FLastErrMsg = name + ": the graph has no output";
      return -1;
    }
    // Each stream a graph reads has its discard flag cleared.
    for (const TGraphInput& in : inputs) e.Finput_streams[static_cast<std::size_t>(in.ist)].discard = 0;
    // The results are stored only after the whole graph passed, so a failure leaves nothing
    // half-bound.
    cg.inputs = std::move(inputs);
    cg.outputs = std::move(outputs);
    cg.bound = true;
  }
  return 0;
}

// With a label, creates one output stream for the first output carrying that label; that output
// being mapped already is an error. With "", maps every unlabelled output not yet mapped, each to
// a new stream of its type. Outputs with a different label are skipped.
int TComplexGraphs::map_graph_outputs(TOptionsContext& o, AVFormatContext* oc, const std::string& label) {
  TCustomFFmpeg& e = FEngine;
  const auto mapped = [&e](int g, int k) {
    return std::any_of(e.Foutput_streams.begin(), e.Foutput_streams.end(),
                       [g, k](const TOutputStream& s) { return s.graph == g && s.graph_pad == k; });
  };
  bool found = false;
  for (std::size_t g = 0; g < FGraphs.size(); ++g) {
    const TComplexGraph& cg = FGraphs[g];
    for (std::size_t k = 0; k < cg.outputs.size(); ++k) {
      const TGraphOutput& out = cg.outputs[k];
      if (out.label != label) continue;
      const int gi = static_cast<int>(g), ki = static_cast<int>(k);
      if (mapped(gi, ki)) {
        if (label.empty()) continue;
        e.FLastErrMsg = Format("%s: output [%s] is mapped more than once", GraphName(gi, cg.text).c_str(), label.c_str());
        return -1;
      }
      found = true;
      TOutputStream& ost = out.type == AVMEDIA_TYPE_VIDEO ? e.NewVideoStream(o, oc, -1) : e.NewAudioStream(o, oc, -1);
      ost.graph = gi;
      ost.graph_pad = ki;
      // A graph output has no single input stream to sync with.
      ost.sync_ist = -1;
      // An output whose options ask for stream copy is refused, since graph output can only be
      // encoded.
      if (ost.stream_copy) {
        e.FLastErrMsg = Format("%s: output %s is filtered: it cannot be copied (-c copy)", GraphName(gi, cg.text).c_str(),
                             label.empty() ? "pad" : ("[" + label + "]").c_str());
        return -1;
      }
      // A labelled map makes one stream and stops.
      if (!label.empty()) return 0;
    }
  }
  if (!found && !label.empty()) {
    e.FLastErrMsg = Format("-map \"[%s]\": no filter graph has an output labelled [%s]", label.c_str(), label.c_str());
    return -1;
  }
  return 0;
}

// True when some graph has an unlabelled output of this type, i.e. one the unlabelled form of
// map_graph_outputs would map.
bool TComplexGraphs::graph_gives(AVMediaType type) const {
  for (const TComplexGraph& cg : FGraphs)
    for (const TGraphOutput& out : cg.outputs)
      if (out.label.empty() && out.type == type) return true;
  return false;
}

// Builds the real graph: reparses the text, puts a buffer or abuffer source before each open
// input, and appends a chain shaped by the encoder's options to each open output. It then checks
// every pad and configures. Pads are matched to the bind-time records by position, so their count
// and order must not differ. A configured graph returns at once.
TSetupFailure TComplexGraphs::configure_complex_graph(int g) {
  TCustomFFmpeg& e = FEngine;
  TComplexGraph& cg = FGraphs[static_cast<std::size_t>(g)];
  if (cg.configured) return {};
  const std::string name = GraphName(g, cg.text);
  // Its pads are read when an output file opens.
  if (!cg.bound)
    return {AVERROR(EINVAL), Format("Error opening filters: %s: it comes after the last output file", name.c_str())};
  const auto fail = [&name](int err, const std::string& why) {
    return TSetupFailure{err, Format("Error opening filters: %s: %s", name.c_str(), why.c_str())};
  };
  // Each output's stream index is cleared, then refilled from the output streams that name this
  // graph, so an output nothing maps stays at -1.
  for (TGraphOutput& out : cg.outputs) out.ost = -1;
  for (std::size_t i = 0; i < e.Foutput_streams.size(); ++i)
    if (e.Foutput_streams[i].graph == g) cg.outputs[static_cast<std::size_t>(e.Foutput_streams[i].graph_pad)].ost = static_cast<int>(i);

  // reset frees any graph left by an earlier attempt, including the one abandoned before a
  // fallback retry.
  cg.graph.reset(av::avfilter_graph_alloc());
  if (!cg.graph) return {AVERROR(ENOMEM), ""};
  AVFilterGraph* graph = cg.graph.get();
  AVFilterInOut* ins = nullptr;
  AVFilterInOut* outs = nullptr;
  int err = av::avfilter_graph_parse2(graph, cg.text.c_str(), &ins, &outs);
  AvFilterInOut insHolder(ins), outsHolder(outs);
  if (err < 0) return fail(err, ParseFailure(cg.text, err));
  std::string why;

  std::size_t i = 0;
  for (const AVFilterInOut* p = ins; p != nullptr; p = p->next, ++i) {
    if (i >= cg.inputs.size()) return fail(AVERROR(EINVAL), "the graph changed");
    TGraphInput& in = cg.inputs[i];
    TInputStream& ist = e.Finput_streams[static_cast<std::size_t>(in.ist)];
    const AVCodecContext* dec = ist.dec_ctx.get();
    std::string args;
    if (in.type == AVMEDIA_TYPE_VIDEO) {
      // The stream's aspect ratio wins over the decoder's. A zero numerator or denominator becomes
      // 0/1.
      AVRational sar = ist.st->sample_aspect_ratio.num != 0 ? ist.st->sample_aspect_ratio : dec->sample_aspect_ratio;
      if (sar.num == 0 || sar.den == 0) sar = AVRational{0, 1};
      // The pixel format is passed as its number. The 1/1000000 time base matches the AV_TIME_BASE
      // pts the feed stamps on pictures.
      args = Format("video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d", dec->width, dec->height,
                    static_cast<int>(dec->pix_fmt), sar.num, sar.den);
      if (ist.st->avg_frame_rate.num > 0 && ist.st->avg_frame_rate.den > 0)
        args += Format(":frame_rate=%d/%d", ist.st->avg_frame_rate.num, ist.st->avg_frame_rate.den);
    } else {
      AVChannelLayout layout{};
      if (av::av_channel_layout_copy(&layout, &dec->ch_layout) < 0) return {AVERROR(ENOMEM), ""};
      NamedLayout(layout);
      args = AbufferArgs(dec->sample_fmt, dec->sample_rate, layout);
      // made_for records what this abuffer expects. Later frames with another format, rate or
      // layout are resampled to these values in feed_complex_graphs.
      in.made_for = SoundKey(dec->sample_fmt, dec->sample_rate, layout);
      in.format = dec->sample_fmt;
      in.sample_rate = dec->sample_rate;
      // The cached converter is dropped so one made for a previous graph is not reused.
      in.swr.reset();
      in.swr_from.clear();
      av::av_channel_layout_uninit(&layout);
    }
    in.src = MakeFilter(graph, in.type == AVMEDIA_TYPE_VIDEO ? "buffer" : "abuffer",
                        Format("input_%d_%d", ist.file_index, ist.st->index), args, err, why);
    if (in.src == nullptr) return fail(err, Format("input %s: %s", in.label.c_str(), why.c_str()));
    if ((err = av::avfilter_link(in.src, 0, p->filter_ctx, static_cast<unsigned>(p->pad_idx))) < 0)
      return fail(err, ErrorText(Format("input %s", PadName(in.label, p->filter_ctx, p->pad_idx, false).c_str()), err));
    ist.decoding_needed = 1;
    // kNoPts marks an input that has not been fed yet.
    in.fed_until = kNoPts;
    in.ended = false;
  }

  std::size_t k = 0;
  bool unnamed = false;  // a sound output whose channel layout nothing fixes
  for (const AVFilterInOut* p = outs; p != nullptr; p = p->next, ++k) {
    if (k >= cg.outputs.size()) return fail(AVERROR(EINVAL), "the graph changed");
    TGraphOutput& out = cg.outputs[k];
    const std::string pad = PadName(out.label, p->filter_ctx, p->pad_idx, true);
    if (out.ost < 0)
      return fail(AVERROR(EINVAL), Format("output %s is not connected to any output stream%s", pad.c_str(),
                                          out.label.empty() ? "" : Format(" (-map \"[%s]\")", out.label.c_str()).c_str()));
    TOutputStream& ost = e.Foutput_streams[static_cast<std::size_t>(out.ost)];
    AVCodecContext* enc = ost.coder->enc_ctx.get();
    AVFilterContext* last = p->filter_ctx;
    unsigned lastPad = static_cast<unsigned>(p->pad_idx);
    // Makes a filter, links the current end of the chain to its pad 0, and makes it the new end.
    // On failure err and why are left set for fail.
    const auto append = [&](const char* filter, const std::string& args) {
      AVFilterContext* f = MakeFilter(graph, filter, Format("output_%d_%d_%s", ost.file_index, ost.index, filter), args, err, why);
      if (f == nullptr) return false;
      if ((err = av::avfilter_link(last, lastPad, f, 0)) < 0) {
        why = ErrorText(Format("output %s", pad.c_str()), err);
        return false;
      }
      last = f;
      lastPad = 0;
      return true;
    };
    bool ok = true;
    if (out.type == AVMEDIA_TYPE_VIDEO) {
      // Scaling is added only when both sizes are set; -s 1280x720 gives "1280:720".
      if (enc->width > 0 && enc->height > 0) ok = append("scale", Format("%d:%d", enc->width, enc->height));
      std::string formats;
      // The encoder's chosen pixel format wins over the codec's list. A list entry without a name
      // is written as "none".
      if (enc->pix_fmt != AV_PIX_FMT_NONE)
        formats = av::av_get_pix_fmt_name(enc->pix_fmt);
      else if (ost.enc != nullptr && ost.enc->pix_fmts != nullptr)
        formats = JoinList(ost.enc->pix_fmts, AV_PIX_FMT_NONE, [](AVPixelFormat f) {
          const char* n = av::av_get_pix_fmt_name(f);
          return std::string(n != nullptr ? n : "none");
        });
      if (ok && !formats.empty()) ok = append("format", "pix_fmts=" + formats);
      if (ok) ok = append("buffersink", "");
    } else {
      // The user's values are checked before the constraints are built from them.
      FixAudioWishes(ost, &e);
      std::string constraints = AudioConstraints(enc, ost.enc);
      // Without a named layout, the output is marked unnamed. On a retry, the fallback layout
      // chosen below is appended as the only choice.
      if (constraints.find("channel_layouts=") == std::string::npos) {
        unnamed = true;
        if (!cg.fallback_layout.empty()) constraints += ":channel_layouts=" + cg.fallback_layout;
      }
      // The && means abuffersink is made only if aformat was made.
      ok = append("aformat", constraints) && append("abuffersink", kAnyChannels);
    }
    if (!ok) return fail(err, why);
    out.sink = last;
    out.ended = false;
  }
  // Fewer pads than at bind time fails here, just as more pads failed inside the loops.
  if (i != cg.inputs.size() || k != cg.outputs.size()) return fail(AVERROR(EINVAL), "the graph changed");
  if (why = UnconnectedPad(graph); !why.empty()) return fail(AVERROR(EINVAL), why);
  if ((err = av::avfilter_graph_config(graph, nullptr)) < 0) {
    // Filters that take any channel count leave the layout to choose: the
    // first sound input's.
    if (unnamed && cg.fallback_layout.empty()) {
      cg.fallback_layout = "stereo";
      for (const TGraphInput& in : cg.inputs)
        if (in.type == AVMEDIA_TYPE_AUDIO) {
          AVChannelLayout layout{};
          if (av::av_channel_layout_copy(&layout, &e.Finput_streams[static_cast<std::size_t>(in.ist)].dec_ctx->ch_layout) < 0)
            throw std::bad_alloc();
          NamedLayout(layout);
          cg.fallback_layout = LayoutText(layout);
          av::av_channel_layout_uninit(&layout);
          break;
        }
      TSetupFailure again = configure_complex_graph(g);
      return again.code < 0 ? fail(err, ErrorText("the graph", err)) : again;
    }
    return fail(err, ErrorText("the graph", err));
  }
  cg.configured = true;
  return {};
}

// Run after configure_complex_graph: copies the sink's negotiated properties into the encoder and
// stream, then opens the pass log for this output.
TSetupFailure TComplexGraphs::complete_graph_output(int index) {
  TCustomFFmpeg& e = FEngine;
  TOutputStream& ost = e.Foutput_streams[static_cast<std::size_t>(index)];
  TComplexGraph& cg = FGraphs[static_cast<std::size_t>(ost.graph)];
  if (!cg.configured) return {AVERROR(EINVAL), "Error opening filters: " + GraphName(ost.graph, cg.text)};
  AVFilterContext* sink = cg.outputs[static_cast<std::size_t>(ost.graph_pad)].sink;
  AVCodecContext* enc = ost.coder->enc_ctx.get();
  if (ost.disposition) ost.st->disposition = ost.disposition->Apply(0);
  if (ost.enc == nullptr) ost.enc = av::avcodec_find_encoder(enc->codec_id);
  ost.encoding_needed = 1;
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (int err = TakeSinkAudio(ost, sink); err < 0) return {err, "av_fifo_alloc failed"};
  } else {
    enc->width = av::av_buffersink_get_w(sink);
    enc->height = av::av_buffersink_get_h(sink);
    enc->pix_fmt = static_cast<AVPixelFormat>(av::av_buffersink_get_format(sink));
    const AVRational sar = av::av_buffersink_get_sample_aspect_ratio(sink);
    // A display aspect ratio set by the options becomes a sample aspect ratio: DAR × height /
    // width. Example: 16/9 at 1440×1080 gives 16/9 × 1080/1440 = 4/3. av_d2q caps numerator and
    // denominator at 255.
    enc->sample_aspect_ratio = ost.frame_aspect_ratio != 0
                                   ? av::av_d2q(static_cast<double>(ost.frame_aspect_ratio) * enc->height / enc->width, 255)
                                   : sar;
    ost.st->sample_aspect_ratio = enc->sample_aspect_ratio;
    // A rate set by the options wins, then the sink's, then 25/1.
    if (ost.frame_rate.num == 0) {
      const AVRational rate = av::av_buffersink_get_frame_rate(sink);
      ost.frame_rate = rate.num > 0 && rate.den > 0 ? rate : AVRational{25, 1};
    }
    // Unless -force_fps is given, the nearest rate the codec lists replaces the chosen one.
    if (ost.enc != nullptr && ost.enc->supported_framerates != nullptr && !ost.force_fps)
      ost.frame_rate =
          ost.enc->supported_framerates[av::av_find_nearest_q_idx(ost.frame_rate, ost.enc->supported_framerates)];
    // The time base is the inverse of the rate, so 30000/1001 gives 1001/30000.
    enc->time_base = AVRational{ost.frame_rate.den, ost.frame_rate.num};
    enc->framerate = ost.frame_rate;
    // Forced key-frame times are moved from AV_TIME_BASE units to the encoder's time base.
    for (std::int64_t& t : ost.forced_kf_pts) t = av::av_rescale_q(t, kTimeBaseQ, enc->time_base);
  }
  ost.st->time_base = enc->time_base;
  return ost.coder->open_pass_log(e.Fpass_logfilename_prefix, index);
}

// Gives the decoded frame to every input of every configured graph that reads this stream and has
// not ended. Each input gets its own reference, so one stream can feed several pads. Sound whose
// parameters differ from what the abuffer was made for is resampled first. Every graph that
// received something is then reaped once.
void TComplexGraphs::feed_complex_graphs(int ist_index, const AVFrame* frame) {
  TCustomFFmpeg& e = FEngine;
  const TInputStream& ist = e.Finput_streams[static_cast<std::size_t>(ist_index)];
  for (std::size_t g = 0; g < FGraphs.size(); ++g) {
    TComplexGraph& cg = FGraphs[g];
    if (!cg.configured) continue;
    bool fed = false;
    for (TGraphInput& in : cg.inputs) {
      if (in.ist != ist_index || in.ended) continue;
      AvFrame ref = NewFrame();
      if (av::av_frame_ref(ref.get(), frame) < 0) throw std::bad_alloc();
      if (in.type == AVMEDIA_TYPE_VIDEO) {
        // Pictures are stamped with the stream's pts in AV_TIME_BASE units, matching the 1/1000000
        // time base of the buffer source.
        ref->pts = ist.pts;
        if (ref->sample_aspect_ratio.num == 0) ref->sample_aspect_ratio = ist.st->sample_aspect_ratio;
      } else {
        NamedLayout(ref->ch_layout);
        // Example: ist.pts 2000000 (2 s) at 48000 Hz gives pts 96000.
        ref->pts = av::av_rescale_q(ist.pts, kTimeBaseQ, AVRational{1, ref->sample_rate});
        if (const std::string key = SoundKey(ref->format, ref->sample_rate, ref->ch_layout); key != in.made_for) {
          // The converter is rebuilt only when the incoming key changes; frames with the same key
          // reuse it.
          if (key != in.swr_from) {
            AVChannelLayout to{};
            if (av::av_channel_layout_copy(&to, &ist.dec_ctx->ch_layout) < 0) throw std::bad_alloc();
            NamedLayout(to);
            SwrContext* swr = nullptr;
            const int made = av::swr_alloc_set_opts2(&swr, &to, in.format, in.sample_rate, &ref->ch_layout,
                                                     static_cast<AVSampleFormat>(ref->format), ref->sample_rate, 0,
                                                     nullptr);
            in.swr.reset(swr);
            av::av_channel_layout_uninit(&to);
            if (made < 0 || av::swr_init(swr) < 0)
              e.FatalErrorFmt("Can not resample %s to %s for %s", key.c_str(), in.made_for.c_str(),
                            GraphName(static_cast<int>(g), cg.text).c_str());
            in.swr_from = key;
          }
          AvFrame converted = NewFrame();
          converted->format = in.format;
          converted->sample_rate = in.sample_rate;
          if (av::av_channel_layout_copy(&converted->ch_layout, &ist.dec_ctx->ch_layout) < 0) throw std::bad_alloc();
          NamedLayout(converted->ch_layout);
          // converted carries only format, rate and layout, so the conversion allocates its
          // samples.
          if (av::swr_convert_frame(in.swr.get(), converted.get(), ref.get()) < 0)
            e.FatalError("swr_convert failed");
          // The pts moves to the target rate; 44100 at 44100 Hz becomes 48000 at 48000 Hz.
          converted->pts = av::av_rescale_q(ref->pts, AVRational{1, ref->sample_rate}, AVRational{1, in.sample_rate});
          ref = std::move(converted);
          // The resampler may hold samples back and give an empty frame. That frame is skipped
          // without counting this input as fed.
          if (ref->nb_samples <= 0) continue;
        }
      }
      if (const int err = av::av_buffersrc_add_frame_flags(in.src, ref.get(), 0); err < 0)
        e.FatalError(ErrorText(Format("Error while filtering: %s: input [%s]", GraphName(static_cast<int>(g), cg.text).c_str(),
                                    in.label.c_str()),
                             err));
      // The input is counted as fed as far as the stream has come, in AV_TIME_BASE units.
      in.fed_until = std::max(ist.next_pts, ist.pts);
      // The input's clock is published as seconds past its origin.
      e.FScheduler.Publish(in.clock, static_cast<double>(in.fed_until - in.clock_origin) / AV_TIME_BASE);
      fed = true;
    }
    if (fed) reap_complex_graph(cg);
  }
}

// Pulls every waiting frame from each live output's sink and hands it to the encoder. Frames
// before the output's start are dropped, sound is trimmed to -t, and pulling stops at the drain
// limit. When no output takes more, every input's clock is ended.
void TComplexGraphs::reap_complex_graph(TComplexGraph& cg) {
  TCustomFFmpeg& e = FEngine;
  AvFrame frame = NewFrame();
  // Filters that make output of their own (apad, tpad) give as much as is
  // pulled: while inputs go on, no further than they have come; once all
  // have ended, up to the drain limit.
  bool live = false;
  std::int64_t horizon = kNoPts;
  for (const TGraphInput& in : cg.inputs)
    if (!in.ended) {
      live = true;
      // horizon is the furthest any still-running input has been fed.
      horizon = std::max(horizon, in.fed_until);
    }
  for (TGraphOutput& out : cg.outputs) {
    if (out.ended || out.ost < 0) continue;
    TOutputStream& ost = e.Foutput_streams[static_cast<std::size_t>(out.ost)];
    const TOutputFile& of = e.Foutput_files[static_cast<std::size_t>(ost.file_index)];
    if (!live && out.end_limit == kNoPts) {
      // The drain limit is fixed once, when the last input has ended, from how far the output has
      // been encoded. Example: start 0, no -t, 10 s encoded gives a limit of 10 s + 60 s = 70 s.
      const std::int64_t reached = std::max<std::int64_t>(ost.EncodedTime(), 0);
      out.end_limit = of.start_time + DrainLimit(of.recording_time, reached, AV_TIME_BASE);
    }
    AVCodecContext* enc = ost.coder->enc_ctx.get();
    const AVRational tb = av::av_buffersink_get_time_base(out.sink);
    // A picture the graph leaves without a time takes the clock of its first picture input.
    const TInputStream* ist = &e.Finput_streams[static_cast<std::size_t>(cg.inputs.front().ist)];
    for (const TGraphInput& in : cg.inputs)
      if (in.type == AVMEDIA_TYPE_VIDEO) {
        ist = &e.Finput_streams[static_cast<std::size_t>(in.ist)];
        break;
      }
    for (;;) {
      const int err = av::av_buffersink_get_frame(out.sink, frame.get());
      if (err == AVERROR(EAGAIN)) break;
      if (err == AVERROR_EOF) {
        out.ended = true;
        break;
      }
      if (err < 0) e.FatalError(ErrorText("Error while filtering: " + GraphName(ost.graph, cg.text), err));
      // The time is in AV_TIME_BASE units, so it compares with start_time and end_limit directly.
      const std::int64_t time = frame->pts != kNoPts ? av::av_rescale_q(frame->pts, tb, kTimeBaseQ) : ist->pts;
      // Past its time the output takes nothing more: no pulling a graph that may give without end.
      if (ost.is_past_recording_time || (out.end_limit != kNoPts && time >= out.end_limit)) {
        // The warning appears only when the drain limit made the cut, not when -t had already
        // ended the stream.
        if (!ost.is_past_recording_time)
          FFLogger().LogFmt(&e, TLogLevel::llWarning,
                            "%s gives output past the end of its inputs: output stream #%d:%d cut at %.3f s",
                            GraphName(ost.graph, cg.text).c_str(), ost.file_index, ost.index,
                            static_cast<double>(out.end_limit - of.start_time) / AV_TIME_BASE);
        ost.is_past_recording_time = 1;
        out.ended = true;
        av::av_frame_unref(frame.get());
        break;
      }
      if (time < of.start_time) {
        av::av_frame_unref(frame.get());
        continue;
      }
      if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
        // position counts samples from the output's start. Example: pts 96000 at 1/48000 with
        // start 0 gives 96000 (2 s).
        const AVRational otb{1, enc->sample_rate};
        const std::int64_t position = frame->pts != kNoPts ? av::av_rescale_q(frame->pts, tb, otb) -
                                                                 av::av_rescale_q(of.start_time, kTimeBaseQ, otb)
                                                           : kNoPts;
        if (of.recording_time != kUnlimited && position != kNoPts) {
          // Example with -t 2.5 s at 48000 Hz: left = 120000 − position. At position 119808 a
          // 1024-sample frame keeps 192 samples. At 120000 or later the stream is marked past its
          // time and nothing is kept.
          const std::int64_t left = av::av_rescale_q(of.recording_time, kTimeBaseQ, otb) - position;
          if (left <= 0) ost.is_past_recording_time = 1;
          frame->nb_samples = static_cast<int>(std::clamp<std::int64_t>(left, 0, frame->nb_samples));
        }
        ost.audio_chain().QueueFiltered(frame.get(), position);
      } else if (of.recording_time != kUnlimited && time >= of.start_time + of.recording_time) {
        ost.is_past_recording_time = 1;
      } else {
        ost.video_chain().Encode(frame.get(), static_cast<float>(enc->global_quality), time);
      }
      av::av_frame_unref(frame.get());
      // While inputs run, pulling stops once the output is more than a second past the furthest
      // input. This keeps filters that make their own output from running ahead.
      if (live && horizon != kNoPts && time > horizon + AV_TIME_BASE) break;
    }
  }
  // A graph whose outputs take nothing more holds no input back.
  bool done = true;
  for (const TGraphOutput& out : cg.outputs)
    if (out.ost >= 0 && !out.ended && !e.Foutput_streams[static_cast<std::size_t>(out.ost)].is_past_recording_time)
      done = false;
  // EndOutput is called on every input's clock.
  if (done)
    for (const TGraphInput& in : cg.inputs) e.FScheduler.EndOutput(in.clock);
}

// Ends every configured graph input fed by the given file. Its streams are listed once each,
// drained first so the decoders' held-back frames reach the graphs, then each source gets the null
// frame that ends it. Each graph with an input ended now is reaped.
void TComplexGraphs::end_complex_inputs(int file_index, TFunctionRef<void(int ist_index)> drain) {
  TCustomFFmpeg& e = FEngine;
  std::vector<int> streams;
  for (const TComplexGraph& cg : FGraphs)
    for (const TGraphInput& in : cg.inputs)
      if (cg.configured && !in.ended && e.Finput_streams[static_cast<std::size_t>(in.ist)].file_index == file_index &&
          std::find(streams.begin(), streams.end(), in.ist) == streams.end())
        streams.push_back(in.ist);
  if (streams.empty()) return;
  // What the decoders hold back goes in before the end.
  for (int i : streams) drain(i);
  for (TComplexGraph& cg : FGraphs) {
    bool ended = false;
    for (TGraphInput& in : cg.inputs) {
      if (in.ended || std::find(streams.begin(), streams.end(), in.ist) == streams.end()) continue;
      [[maybe_unused]] const int refused = av::av_buffersrc_add_frame_flags(in.src, nullptr, 0);
      in.ended = ended = true;
      e.FScheduler.EndOutput(in.clock);
    }
    if (ended) reap_complex_graph(cg);
  }
}

// Ends every input still open, then reaps each configured graph even if none of its inputs ended
// now, so drain limits and EOF reach the outputs.
void TComplexGraphs::end_complex_graphs() {
  TCustomFFmpeg& e = FEngine;
  for (TComplexGraph& cg : FGraphs) {
    if (!cg.configured) continue;
    for (TGraphInput& in : cg.inputs) {
      if (in.ended) continue;
      [[maybe_unused]] const int refused = av::av_buffersrc_add_frame_flags(in.src, nullptr, 0);
      in.ended = true;
      e.FScheduler.EndOutput(in.clock);
    }
    reap_complex_graph(cg);
  }
}

// A stream outside any graph reads its own source. A graph output reads the input it has fed
// least, among inputs not ended whose file has not reached EOF. Ties go to the earlier input, and
// -1 means none is left.
int TComplexGraphs::stream_to_read(const TOutputStream& ost) const {
  TCustomFFmpeg& e = FEngine;
  if (ost.graph < 0) return ost.source_index;
  const TComplexGraph& cg = FGraphs[static_cast<std::size_t>(ost.graph)];
  int best = -1;
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  // The graph waits on the input it has been fed least of.
  for (const TGraphInput& in : cg.inputs) {
    const TInputStream& ist = e.Finput_streams[static_cast<std::size_t>(in.ist)];
    if (in.ended || e.Finput_files[static_cast<std::size_t>(ist.file_index)].eof_reached) continue;
    if (best < 0 || in.fed_until < least) {
      best = in.ist;
      least = in.fed_until;
    }
  }
  return best;
}

std::string TComplexGraphs::graph_output_name(const TOutputStream& ost) const {
  const TComplexGraph& cg = FGraphs[static_cast<std::size_t>(ost.graph)];
  const std::string& label = cg.outputs[static_cast<std::size_t>(ost.graph_pad)].label;
  // Example: "Filter graph #0 [out]", or "Filter graph #1 (unlabelled)".
  return Format("Filter graph #%d %s", ost.graph, label.empty() ? "(unlabelled)" : ("[" + label + "]").c_str());
}

}  // namespace qv
