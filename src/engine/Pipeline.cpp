// The pipeline: a filter-and-encode stage for every encoded audio and video
// output stream, each on a thread of its own, fed by the job's thread (which
// reads, decodes and copies) through a bounded queue.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/FFmpeg.h"

namespace qv {

namespace {

// Enough to ride out an uneven picture; few enough that what waits in the
// queues stays a small part of the job's memory (eight 1080p pictures are
// about 25 MB).
constexpr std::size_t kVideoQueue = 8;
constexpr std::size_t kAudioQueue = 32;

}  // namespace

namespace {

// The cores this process may run on (taskset, cgroups' cpusets).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return CPU_COUNT(&set);
}

}  // namespace

bool TCustomFFmpeg::pipeline_possible() const {
  if (Fpipeline == 0 || FJoinMode || Finput_sync) return false;
  // On one core the stages could only take turns: the one-thread order loses
  // no hand-overs.
  if (UsableCores() < 2) return false;
  for (const TOutputStream& ost : Foutput_streams)
    if (ost.encoding_needed && ost.sync_ist >= 0 && ost.sync_ist != ost.source_index) return false;
  return true;
}

void TCustomFFmpeg::start_stages() {
  FStages.clear();
  FStageError = nullptr;
  FStageFailed = false;
  if (!pipeline_possible()) return;
  std::vector<std::unique_ptr<TStage>> stages(Foutput_streams.size());
  bool any = false;
  for (std::size_t i = 0; i < Foutput_streams.size(); ++i) {
    const TOutputStream& ost = Foutput_streams[i];
    if (!ost.encoding_needed || !ost.coder->enc_ctx || ost.source_index < 0) continue;
    const AVMediaType type = ost.coder->enc_ctx->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && ost.coder->input_video_filter != nullptr)
      stages[i] = std::make_unique<TStage>(kVideoQueue);
    else if (type == AVMEDIA_TYPE_AUDIO)
      stages[i] = std::make_unique<TStage>(kAudioQueue);
    any = any || stages[i] != nullptr;
  }
  if (!any) return;
  FStages = std::move(stages);
  FPipelined = true;
  for (std::size_t i = 0; i < FStages.size(); ++i)
    if (FStages[i]) FStages[i]->thread = std::thread([this, i] { run_stage(static_cast<int>(i)); });
}

void TCustomFFmpeg::run_stage(int index) noexcept {
  ClaimThread();
  if (FPriority != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), FPriority);
  TStage& stage = *FStages[static_cast<std::size_t>(index)];
  std::unique_lock hold(FStageLock);
  try {
    for (;;) {
      TStageItem item;
      if (!Unlocked([&] { return stage.queue.Pop(item); })) break;
      if (item.kind == TStageItem::TKind::Finish) {
        drain_encoders(index, 1);
        break;
      }
      PauseGate();
      stage_item(index, item);
    }
  } catch (...) {
    if (!FStageError) FStageError = std::current_exception();
    FStageFailed = true;
    stage.queue.Close();
  }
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

bool TCustomFFmpeg::queue_frame(TOutputStream& ost, TStage& stage, const AVFrame* frame, std::int64_t time,
                                std::int64_t duration, int quality) {
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  ost.queued_time = static_cast<double>(time + duration - of.start_time) / AV_TIME_BASE;
  TStageItem item;
  item.frame = NewFrame();
  if (av::av_frame_ref(item.frame.get(), frame) < 0) throw std::bad_alloc();
  item.time = time;
  item.quality = quality;
  return Unlocked([&] { return stage.queue.Push(std::move(item)); });
}

void TCustomFFmpeg::queue_marker(TStage& stage, TStageItem::TKind kind, std::int64_t time) {
  TStageItem item;
  item.kind = kind;
  item.time = time;
  Unlocked([&] { return stage.queue.Push(std::move(item)); });
}

void TCustomFFmpeg::join_stages() {
  TStageUnlock unlocked(*this);
  for (const std::unique_ptr<TStage>& stage : FStages)
    if (stage && stage->thread.joinable()) stage->thread.join();
}

void TCustomFFmpeg::check_stages() {
  if (FStageFailed) std::rethrow_exception(FStageError);
}

void TCustomFFmpeg::finish_stages() {
  if (!FPipelined) return;
  for (const std::unique_ptr<TStage>& stage : FStages)
    if (stage) queue_marker(*stage, TStageItem::TKind::Finish, 0);
  join_stages();
  FPipelined = false;
  FStages.clear();
  check_stages();
}

void TCustomFFmpeg::abort_stages() noexcept {
  if (FStages.empty()) return;
  for (const std::unique_ptr<TStage>& stage : FStages)
    if (stage) stage->queue.Close();
  join_stages();
  FPipelined = false;
  FStages.clear();
}

}  // namespace qv
