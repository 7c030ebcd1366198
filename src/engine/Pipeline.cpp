// The stages: a filter-and-encode node for every encoded audio and video
// output stream and a muxer node for every output file under the scheduler,
// on threads of their own fed by the job's thread (which reads, decodes and
// copies) through bounded queues, or run inline on the job's thread; the
// output clocks that choose the input.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

// Enough to ride out an uneven picture; few enough that what waits in the
// queues stays a small part of the job's memory (eight 1080p pictures are
// about 25 MB; the byte limit keeps larger pictures to as much).
constexpr TQueueLimits kVideoQueue{8, 32u << 20};
constexpr TQueueLimits kAudioQueue{32, 4u << 20};
// Packets are small: room for a few seconds of a copy, so reading and
// writing overlap, while what is queued past a -fs limit stays small.
constexpr TQueueLimits kMuxerQueue{128, 8u << 20};

// The cores this process may run on (taskset, cgroups' cpusets).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return CPU_COUNT(&set);
}

std::size_t FrameBytes(const AVFrame* frame) {
  std::size_t n = 0;
  for (const AVBufferRef* buf : frame->buf)
    if (buf != nullptr) n += buf->size;
  for (int i = 0; i < frame->nb_extended_buf; ++i) n += frame->extended_buf[i]->size;
  return n;
}

}  // namespace

std::string TCustomFFmpeg::one_thread_reason() const {
  if (Fpipeline == 0) return "-pipeline 0";
  if (FJoinMode) return "join mode";
  if (Finput_sync) return "-isync";
  for (const TOutputStream& ost : Foutput_streams)
    if (ost.encoding_needed && ost.sync_ist >= 0 && ost.sync_ist != ost.source_index)
      return "a -map sync stream keeps in step with another input";
  // On one core the stages could only take turns: the one-thread order loses
  // no hand-overs.
  if (UsableCores() < 2) return "one usable core";
  return "";
}

void TCustomFFmpeg::start_stages() {
  FNodeOf.assign(Foutput_streams.size(), -1);
  FScheduler.ClearClocks();
  for (std::size_t i = 0; i < Foutput_streams.size(); ++i) {
    const TOutputStream& ost = Foutput_streams[i];
    if (ost.source_index < 0) continue;
    const int index = static_cast<int>(i);
    FScheduler.AddOutput(index, Finput_streams[static_cast<std::size_t>(ost.source_index)].file_index);
    if (!ost.encoding_needed || !ost.coder->enc_ctx) continue;
    const AVMediaType type = ost.coder->enc_ctx->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    FNodeOf[i] = FScheduler.AddNode(
        std::make_unique<TFunctionNode>([this, index](int, TStageItem& item) { stage_item(index, item); },
                                        [this, index](int) { drain_encoders(index, 1); }),
        1, type == AVMEDIA_TYPE_VIDEO ? kVideoQueue : kAudioQueue);
  }
  // A filter graph's outputs wait on its inputs: each input is a clock of
  // its own, so the reader feeds the one the graph has had least of.
  int clock = Fnb_output_streams();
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
      FScheduler.AddOutput(in.clock, Finput_streams[static_cast<std::size_t>(in.ist)].file_index);
    }
  }
  for (int f = 0; f < Fnb_output_files(); ++f)
    if (Foutput_files[static_cast<std::size_t>(f)].SizeLimitReached()) end_file_outputs(f, false);

  const std::string reason = one_thread_reason();
  FPipelined = reason.empty();
  const int stages = FScheduler.Nodes();

  // A muxer per output file; join mode writes every group into output 0.
  FMuxerOf.assign(Foutput_files.size(), -1);
  FMuxStreamOf.assign(Foutput_streams.size(), -1);
  FMuxPublishes.assign(Foutput_streams.size(), 0);
  for (std::size_t i = 0; i < Foutput_streams.size(); ++i)
    FMuxPublishes[i] = Foutput_streams[i].source_index >= 0 && FNodeOf[i] < 0;
  for (std::size_t f = 0; f < Foutput_files.size(); ++f) {
    if (FJoinMode && f > 0) break;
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
    // On its thread a muxer runs without FStageLock: it shares with the
    // others only the counters they read (end_pts, bytes_written) and the
    // scheduler's clocks; a failure takes the lock to set the job's message.
    hooks.filterFailed = [this](const std::string& text) {
      std::unique_lock<std::mutex> hold;
      if (FPipelined) hold = std::unique_lock(FStageLock);
      if (Fexit_on_error) FatalError(text);
      FFLogger().Log(this, TLogLevel::llError, text);
    };
    hooks.failed = [this](const std::string& text) {
      std::unique_lock<std::mutex> hold;
      if (FPipelined) hold = std::unique_lock(FStageLock);
      FatalError(text);
    };
    const int count = static_cast<int>(streams.size());
    FMuxerOf[f] = FScheduler.AddNode(std::make_unique<TMuxerNode>(of, std::move(streams), std::move(hooks), nullptr),
                                     count, kMuxerQueue, false);
  }
  const int muxers = FScheduler.Nodes() - stages;

  if (FPipelined)
    FFLogger().LogFmt(this, TLogLevel::llInfo, "pipeline: %d stage threads, %d muxer thread%s", stages, muxers,
                      muxers == 1 ? "" : "s");
  else
    FFLogger().Log(this, TLogLevel::llInfo, "one thread: " + reason);
  FScheduler.SetOnResumed([this] { take_pause_off(); });
  FScheduler.Start(FPipelined, [this] {
    // Marks the stage's thread as the job's: a Stop(true) from a hook run here must not wait for itself.
    ClaimThread();
    if (FPriority != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), FPriority);
  });
}

void TCustomFFmpeg::stage_item(int index, TStageItem& item) {
  TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(index)];
  if (item.kind == TStageItem::TKind::End) {
    end_video_graph(ost, item.time);
    return;
  }
  const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ost.source_index)];
  if (ost.coder->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    do_audio_out(ost, item.frame.get(), ist, item.time);
    return;
  }
  TEncoderChain& chain = *ost.coder;
  if (chain.input_video_filter == nullptr) return;
  if (Unlocked([&] { return av::av_buffersrc_add_frame_flags(chain.input_video_filter, item.frame.get(), 0); }) < 0)
    FatalError("Failed to inject frame into filter network");
  reap_video_filters(ost, item.quality, item.time);
}

void TCustomFFmpeg::hand_frame(TOutputStream& ost, const AVFrame* frame, std::int64_t time, std::int64_t duration,
                               int quality) {
  const std::size_t index = static_cast<std::size_t>(&ost - Foutput_streams.data());
  const int node = index < FNodeOf.size() ? FNodeOf[index] : -1;
  if (node < 0) return;
  // A file ends with its first stream to reach its frame limit.
  if (ost.frame_number >= ost.max_frames) end_file_outputs(ost.file_index, true);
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

void TCustomFFmpeg::hand_source_end(TOutputStream& ost, std::int64_t time) {
  const std::size_t index = static_cast<std::size_t>(&ost - Foutput_streams.data());
  const int node = index < FNodeOf.size() ? FNodeOf[index] : -1;
  if (node < 0) return;
  TStageItem item;
  item.kind = TStageItem::TKind::End;
  item.time = time;
  static_cast<void>(FScheduler.Push(node, 0, std::move(item)));
}

void TCustomFFmpeg::end_file_outputs(int file, bool pastRecordingTime) {
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(file)];
  const int streams = of.ctx != nullptr ? static_cast<int>(of.ctx->nb_streams) : 0;
  for (int j = 0; j < streams && of.ost_index + j < Fnb_output_streams(); ++j) {
    if (pastRecordingTime) Foutput_streams[static_cast<std::size_t>(of.ost_index + j)].is_past_recording_time = 1;
    FScheduler.EndOutput(of.ost_index + j);
  }
}

void TCustomFFmpeg::finish_stages() {
  try {
    // The encoders drain into the muxers, which must still take it all.
    for (const int node : FNodeOf)
      if (node >= 0) FScheduler.FinishNode(node);
  } catch (...) {
    abort_stages();
    throw;
  }
}

void TCustomFFmpeg::finish_muxers() {
  try {
    FScheduler.Finish();
  } catch (...) {
    abort_stages();
    throw;
  }
  FPipelined = false;
  FNodeOf.clear();
  FMuxerOf.clear();
  FMuxStreamOf.clear();
  FMuxPublishes.clear();
}

void TCustomFFmpeg::abort_stages() noexcept {
  FScheduler.Abort();
  FPipelined = false;
  FNodeOf.clear();
  FMuxerOf.clear();
  FMuxStreamOf.clear();
  FMuxPublishes.clear();
}

}  // namespace qv
