// The stages: a decoder node for every decoded input stream, a
// filter-and-encode node for every encoded audio and video output stream and
// a muxer node for every output file under the scheduler, on threads of their
// own fed through bounded queues by a reader thread per input (which also
// copies), or run inline on the job's thread as it reads; the output clocks
// that hold readers back and choose the input.
#include "engine/TranscodeRun.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"
#include "runtime/platform/Threads.h"

namespace qv {

namespace {

// Enough to ride out an uneven picture; few enough that what waits in the
// queues stays a small part of the job's memory (eight 1080p pictures are
// about 25 MB; the byte limit keeps larger pictures to as much).
constexpr TQueueLimits kVideoQueue{8, 32u << 20};
constexpr TQueueLimits kAudioQueue{32, 4u << 20};
// Packets are small: room for a few seconds of a copy, so reading and
// writing overlap, while what is queued past a -fs limit stays small.
// A muxer is woken for 16 packets at a time: a copy's packets are many and
// quick to write.
constexpr TQueueLimits kMuxerQueue{128, 8u << 20, 16};
// A decoder's packets: enough for the reader to go on while a picture
// decodes, few enough that a stop (which lets the queues drain) comes soon.
constexpr TQueueLimits kDecoderQueue{8, 16u << 20};

// The cores this process may run on (taskset, cgroups' cpusets).
int UsableCores() { return platform::UsableCores(); }

std::size_t FrameBytes(const AVFrame* frame) {
  std::size_t n = 0;
  for (const AVBufferRef* buf : frame->buf)
    if (buf != nullptr) n += buf->size;
  for (int i = 0; i < frame->nb_extended_buf; ++i) n += frame->extended_buf[i]->size;
  return n;
}

}  // namespace

std::string TTranscodeRun::shared_clock_reason() const {
  if (FEngine.FJoinMode) return "join mode";
  if (FEngine.Finput_sync) return "-isync";
  for (const TOutputStream& ost : Foutput_streams)
    if (ost.encoding_needed && ost.sync_ist >= 0 && ost.sync_ist != ost.source_index)
      return "a -map sync stream keeps in step with another input";
  return "";
}

std::string TTranscodeRun::one_thread_reason() const {
  if (FEngine.Fpipeline == 0) return "-pipeline 0";
  if (std::string reason = shared_clock_reason(); !reason.empty()) return reason;
  // On one core the stages could only take turns: the one-thread order loses
  // no hand-overs.
  if (UsableCores() < 2) return "one usable core";
  return "";
}

std::string TTranscodeRun::read_inline_reason() const {
  if (std::string reason = shared_clock_reason(); !reason.empty()) return reason;
  // A graph fed by several decoders would be fed from several threads.
  for (const TComplexGraph& cg : FComplexGraphs)
    if (cg.configured) return "-filter_complex";
  // Where one input ends, or where a hook stops the job on a decoded frame,
  // every stream must end at what the one-thread order had read by then.
  if (FEngine.Fopt_shortest) return "-shortest";
  if (FEngine.FOnInputFrameHook || FEngine.FOnInputVideoHook || FEngine.FOnAudioHook || FEngine.Fusing_vhook)
    return "an input hook may stop the job";
  return "";
}

void TTranscodeRun::start_stages() {
  FEngine.FPictureHooks.StartJob();
  FNodeOf.assign(Foutput_streams.size(), -1);
  FScheduler.ClearClocks();
  for (std::size_t i = 0; i < Foutput_streams.size(); ++i) {
    const TOutputStream& ost = Foutput_streams[i];
    if (ost.source_index < 0) continue;
    const int index = static_cast<int>(i);
    FScheduler.AddOutput(index, Finput_streams[static_cast<std::size_t>(ost.source_index)].file_index,
                         static_cast<double>(Foutput_files[static_cast<std::size_t>(ost.file_index)].start_time) /
                             AV_TIME_BASE);
    if (!ost.encoding_needed || !ost.coder->enc_ctx) continue;
    const AVMediaType type = ost.coder->enc_ctx->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    FNodeOf[i] = FScheduler.AddNode(std::make_unique<TChainNode>(ost.coder), 1,
                                    type == AVMEDIA_TYPE_VIDEO ? kVideoQueue : kAudioQueue);
  }
  // A filter graph's outputs wait on its inputs: each input is a clock of
  // its own, so the reader feeds the one the graph has had least of.
  int clock = FEngine.Fnb_output_streams();
  for (TComplexGraph& cg : FComplexGraphs) {
    std::int64_t origin = 0;
    for (const TGraphOutput& out : cg.outputs)
      if (out.ost >= 0) {
        origin = Foutput_files[static_cast<std::size_t>(Foutput_streams[static_cast<std::size_t>(out.ost)].file_index)]
                     .start_time;
        break;
      }
    for (TGraphInput& in : cg.inputs) {
      in.clock = -1;
      if (!cg.configured || in.ist < 0) continue;
      in.clock = clock++;
      in.clock_origin = origin;
      FScheduler.AddOutput(in.clock, Finput_streams[static_cast<std::size_t>(in.ist)].file_index,
                           static_cast<double>(origin) / AV_TIME_BASE);
    }
  }
  for (int f = 0; f < FEngine.Fnb_output_files(); ++f)
    if (Foutput_files[static_cast<std::size_t>(f)].SizeLimitReached()) end_file_outputs(f, false);

  const std::string reason = one_thread_reason();
  FPipelined = reason.empty();
  const int stages = FScheduler.Nodes();

  // A decoder per decoded input stream, fed by its file's reader: a thread
  // of its own when the stages have theirs, else run inline as it is fed.
  const std::string readReason = read_inline_reason();
  FDecoderOf.assign(Finput_streams.size(), -1);
  if (readReason.empty())
    for (std::size_t i = 0; i < Finput_streams.size(); ++i) {
      const TInputStream& ist = Finput_streams[i];
      if (ist.discard || !ist.decoding_needed) continue;
      const int index = static_cast<int>(i);
      FDecoderOf[i] = FScheduler.AddNode(
          std::make_unique<TFunctionNode>(
              [this, index](int, TStageItem& item) { decode_or_report(index, item.packet.get()); },
              [this, index](int) {
                // The end of the run: what the decoder holds goes on, then the end.
                if (Finput_streams[static_cast<std::size_t>(index)].decoder_flushed != 1) decode_packet(index, nullptr);
              }),
          1, kDecoderQueue);
    }
  const int decoders = FScheduler.Nodes() - stages;
  // A reader per input file on a thread of its own; else the job's thread
  // reads them in turn.
  if (FPipelined && readReason.empty())
    for (int f = 0; f < FEngine.Fnb_input_files(); ++f) FScheduler.AddReader([this, f] { read_input(f); });
  // Every chain, the graphs' outputs' too (encoded on this thread); join
  // mode binds the further groups as they come.
  for (std::size_t i = 0; i < Foutput_streams.size(); ++i)
    if (Foutput_streams[i].join_of < 0) bind_chain(static_cast<int>(i));

  // A muxer per output file; join mode writes every group into output 0.
  FMuxerOf.assign(Foutput_files.size(), -1);
  FMuxStreamOf.assign(Foutput_streams.size(), -1);
  FMuxPublishes.assign(Foutput_streams.size(), 0);
  for (std::size_t i = 0; i < Foutput_streams.size(); ++i)
    FMuxPublishes[i] = Foutput_streams[i].source_index >= 0 && FNodeOf[i] < 0;
  for (std::size_t f = 0; f < Foutput_files.size(); ++f) {
    if (FEngine.FJoinMode && f > 0) break;
    TOutputFile& of = Foutput_files[f];
    std::vector<TOutputStream*> streams;
    for (std::size_t i = 0; i < Foutput_streams.size(); ++i)
      if (&muxer_of(Foutput_streams[i]) == &of) {
        FMuxStreamOf[i] = static_cast<int>(streams.size());
        streams.push_back(&Foutput_streams[i]);
      }
    if (streams.empty()) continue;
    TMuxerHooks hooks;
    hooks.written = [this](TOutputStream& ost) { mux_written(ost); };
    // A muxer shares with the others only the counters they read (end_pts,
    // bytes_written) and the scheduler's clocks; FatalError guards the job's message.
    hooks.filterFailed = [this](const std::string& text) {
      if (FEngine.Fexit_on_error) FEngine.FatalError(text);
      FFLogger().Log(&FEngine, TLogLevel::llError, text);
    };
    hooks.failed = [this](const std::string& text) { FEngine.FatalError(text); };
    const int count = static_cast<int>(streams.size());
    FMuxerOf[f] = FScheduler.AddNode(std::make_unique<TMuxerNode>(of, std::move(streams), std::move(hooks)), count,
                                     kMuxerQueue);
  }
  const int muxers = FScheduler.Nodes() - stages - decoders;

  const auto plural = [](int n) { return n == 1 ? "" : "s"; };
  if (FPipelined && readReason.empty())
    FFLogger().LogFmt(&FEngine, TLogLevel::llInfo,
                      "pipeline: %d reader thread%s, %d decoder thread%s, %d stage threads, %d muxer thread%s",
                      FScheduler.Readers(), plural(FScheduler.Readers()), decoders, plural(decoders), stages, muxers,
                      plural(muxers));
  else if (FPipelined)
    FFLogger().LogFmt(&FEngine, TLogLevel::llInfo,
                      "pipeline: %d stage threads, %d muxer thread%s; reading and decoding on the job's thread: %s",
                      stages, muxers, plural(muxers), readReason.c_str());
  else
    FFLogger().Log(&FEngine, TLogLevel::llInfo, "one thread: " + reason);
  FScheduler.SetOnResumed([this] { FEngine.take_pause_off(); });
  FScheduler.Start(FPipelined, [this] {
    // Marks the stage's thread as the job's: a Stop(true) from a hook run here must not wait for itself.
    FEngine.ClaimThread();
    if (FEngine.FPriority != 0) platform::SetCurrentThreadNice(FEngine.FPriority);
  });
}

void TTranscodeRun::bind_chain(int index) {
  const TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(index)];
  if (!ost.encoding_needed || !ost.coder->enc_ctx) return;
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  TEncoderChain* chain = ost.coder.get();

  TChainSettings s;
  s.file_index = ost.file_index;
  s.stream_index = ost.index;
  s.mux_time_base = ost.st->time_base;
  s.file_start_time = of.start_time;
  s.recording_time = of.recording_time;
  s.max_frames = ost.max_frames;
  // A graph's output takes a picture's length from the graph's first picture input.
  int from = ost.source_index;
  if (from < 0 && ost.graph >= 0) {
    const TComplexGraph& cg = FComplexGraphs[static_cast<std::size_t>(ost.graph)];
    for (const TGraphInput& in : cg.inputs)
      if (in.type == AVMEDIA_TYPE_VIDEO) {
        from = in.ist;
        break;
      }
    if (from < 0 && !cg.inputs.empty()) from = cg.inputs.front().ist;
  }
  if (from >= 0) {
    const TInputStream& ist = Finput_streams[static_cast<std::size_t>(from)];
    s.ist_file_index = ist.file_index;
    s.ist_stream_index = ist.st_index;
    s.ist_time_base = ist.st_time_base;
    s.ist_avg_frame_rate = ist.st_avg_frame_rate;
    s.ist_start_time = ist.st_start_time;
  }
  s.video_sync_method = FEngine.Fvideo_sync_method;
  if (s.video_sync_method < 0) {
    const int flags = of.ctx->oformat->flags;
    s.video_sync_method = (flags & AVFMT_VARIABLE_FPS) ? ((flags & AVFMT_NOTIMESTAMPS) ? 0 : 2) : 1;
  }
  s.same_quant = FEngine.Fsame_quant != 0;
  s.top_field_first = ost.top_field_first;
  s.frame_aspect_ratio = ost.frame_aspect_ratio;
  s.forced_kf_pts = ost.forced_kf_pts;
  s.vstats = FEngine.Fvstats_filename.has_value();
  s.audio_sync_method = FEngine.Faudio_sync_method;
  s.audio_drift_threshold = FEngine.Faudio_drift_threshold;
  s.audio_channels_map = ost.audio_channels_map;
  s.audio_channels_mapped = ost.audio_channels_mapped;
  s.rematrix_volume = ost.rematrix_volume;
  s.avfilter = ost.avfilter.value_or("");

  TChainLinks l;
  l.sender = &FEngine;
  l.mux = [this, index](AVPacket* pkt) { write_packet(Foutput_streams[static_cast<std::size_t>(index)], pkt); };
  l.pauseGate = [this] { FEngine.PauseGate(); };
  l.stop = &FEngine.FBroken;
  l.outputHooks = [this, chain](AVFrame* picture, TFormatConverter& converter, bool& converted, int frame,
                                std::int64_t pts) {
    if (FEngine.FPictureHooks.HasOutputHooks())
      FEngine.FPictureHooks.apply_output_hooks(picture, chain->enc_ctx.get(), converter, frame, pts, converted);
  };
  l.postHooks = [this, chain](const AVFrame* picture, TFormatConverter& converter, bool converted, int frame,
                              std::int64_t pts) {
    if (FEngine.PostHooks() != 0)
      FEngine.FPictureHooks.run_post_hooks(picture, chain->enc_ctx.get(), converter, converted, pts, frame,
                                           FEngine.PreviewInterval);
  };
  l.vstats = [this](const std::function<std::string(std::int64_t)>& line) {
    std::lock_guard hold(FVstatsLock);
    if (!FEngine.Fvstats_file) {
      FEngine.Fvstats_file.reset(std::fopen(FEngine.Fvstats_filename->c_str(), "w"));
      if (!FEngine.Fvstats_file) FEngine.FatalError("fopen fail: " + *FEngine.Fvstats_filename);
    }
    std::fputs(line(OutputTotals(Foutput_streams).video).c_str(), FEngine.Fvstats_file.get());
  };
  // Only the one-thread order has a -map sync stream read another input's clock.
  if (ost.sync_ist >= 0 && ost.sync_ist != ost.source_index)
    l.syncClock = [this, index](std::int64_t t) { return sync_clock(Foutput_streams[static_cast<std::size_t>(index)], t); };
  l.dupOrDrop = [this] { FShowDupOrDrop = true; };
  l.fail = [this](const std::string& text) { FEngine.FatalError(text); };
  chain->Bind(std::move(s), std::move(l));
}

void TTranscodeRun::hand_frame(TOutputStream& ost, const AVFrame* frame, std::int64_t time, std::int64_t duration,
                               int quality) {
  const std::size_t index = static_cast<std::size_t>(&ost - Foutput_streams.data());
  const int node = index < FNodeOf.size() ? FNodeOf[index] : -1;
  if (node < 0) return;
  // A file ends with its first stream to reach its frame limit.
  if (frames_of(ost) >= ost.max_frames) end_file_outputs(ost.file_index, true);
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  FScheduler.Publish(static_cast<int>(index), static_cast<double>(time + duration - of.start_time) / AV_TIME_BASE);
  TStageItem item;
  item.frame = NewFrame();
  if (av::av_frame_ref(item.frame.get(), frame) < 0) throw std::bad_alloc();
  item.time = time;
  item.quality = quality;
  const std::size_t bytes = FrameBytes(frame);
  // Refused only by a failed node: the loop rethrows its failure.
  static_cast<void>(FScheduler.Push(node, 0, std::move(item), bytes));
}

void TTranscodeRun::hand_source_end(TOutputStream& ost, std::int64_t time) {
  const std::size_t index = static_cast<std::size_t>(&ost - Foutput_streams.data());
  const int node = index < FNodeOf.size() ? FNodeOf[index] : -1;
  if (node < 0) return;
  TStageItem item;
  item.kind = TStageItem::TKind::End;
  item.time = time;
  static_cast<void>(FScheduler.Push(node, 0, std::move(item)));
}

void TTranscodeRun::end_file_outputs(int file, bool pastRecordingTime) {
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(file)];
  const int streams = of.ctx != nullptr ? static_cast<int>(of.ctx->nb_streams) : 0;
  for (int j = 0; j < streams && of.ost_index + j < FEngine.Fnb_output_streams(); ++j) {
    if (pastRecordingTime) Foutput_streams[static_cast<std::size_t>(of.ost_index + j)].is_past_recording_time = 1;
    FScheduler.EndOutput(of.ost_index + j);
  }
}

void TTranscodeRun::finish_decoders() {
  for (int i = 0; i < FEngine.Fnb_input_streams(); ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    TInputStream& ist = Finput_streams[k];
    const int node = k < FDecoderOf.size() ? FDecoderOf[k] : -1;
    try {
      // Its thread drains it (Finish) and is joined: the job's thread reads
      // nothing of the decoder before that.
      if (node >= 0)
        FScheduler.FinishNode(node);
      else if (ist.decoding_needed && ist.decoder_flushed != 1)
        decode_packet(i, nullptr);
    } catch (...) {
      abort_stages();
      throw;
    }
  }
}

void TTranscodeRun::finish_stages() {
  try {
    // The encoders drain into the muxers, which must still take it all.
    for (const int node : FNodeOf)
      if (node >= 0) FScheduler.FinishNode(node);
  } catch (...) {
    abort_stages();
    throw;
  }
}

void TTranscodeRun::finish_muxers() {
  try {
    FScheduler.Finish();
  } catch (...) {
    abort_stages();
    throw;
  }
  FPipelined = false;
  FNodeOf.clear();
  FDecoderOf.clear();
  FMuxerOf.clear();
  FMuxStreamOf.clear();
  FMuxPublishes.clear();
}

void TTranscodeRun::abort_stages() noexcept {
  FScheduler.Abort();
  FPipelined = false;
  FNodeOf.clear();
  FDecoderOf.clear();
  FMuxerOf.clear();
  FMuxStreamOf.clear();
  FMuxPublishes.clear();
  // The stages are joined: the event a chain gave up on can go now.
  FEngine.FPictureHooks.ClearStoppedHook();
}

}  // namespace qv
