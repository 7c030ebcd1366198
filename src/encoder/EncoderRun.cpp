// Running the task list: starting tasks on workers or on the caller's thread,
// pause, resume, stop, and the end of each task and of the run.
#include <thread>

#include "encoder/FFEncode.h"
#include "runtime/MainThread.h"

namespace qv {

namespace {
// Starts in progress on the calling thread: a Stop made from inside one (a log
// handler of a task that cannot start) does not wait for itself.
thread_local int tStartingHere = 0;
}  // namespace

void TCustomEncoder::Start(int AThreadCount) {
  CheckWorking("StartTask");
  FCompleteTasks = 0;
  FCurrentTask = 0;
  FPendingTasks = TasksCount();
  FTerminated = false;
  FThreadMode = AThreadCount > 0;
  FStartThread = std::this_thread::get_id();
  FWorking = true;
  FPaused = false;
  // Nothing to run: the run ends here, so that it can be cleared.
  if (TasksCount() == 0) {
    DoTerminate(nullptr);
    return;
  }
  if (!FThreadMode) {
    while (StartNextTask()) {
    }
    // A Stop made during the run kept the rest from starting; their ends are
    // announced here, on the caller's thread like every other event.
    for (int i = FCurrentTask; i < TasksCount(); ++i) FFFmpegList.Get(i).AnnounceEnd();
    return;
  }
  while (AThreadCount-- > 0 && StartNextTask()) {
  }
}

bool TCustomEncoder::StartNextTask() {
  TFFmpeg* task;
  {
    // Claimed under the lock Stop takes to end the claims.
    std::lock_guard lock(FRunLock);
    if (FPendingTasks <= 0) return false;
    --FPendingTasks;
    // The index moves on before the task starts: a task that cannot start
    // announces its end at once, and that end may start the next task.
    task = &FFFmpegList.Get(FCurrentTask++);
    task->ReportInterval = static_cast<std::int64_t>(FProgressInterval) * 1000;
    if (FThreadMode) {
      ++FStarting;
      ++tStartingHere;
    }
  }
  const int priority = NiceIncrement(FThreadPriority);
  if (!FThreadMode) {
    task->StartConvert(false, priority);
    return true;
  }
  // Outside the lock: a task that cannot start announces its end on this
  // thread, and that end claims the next task. A started worker is held until
  // it is let go below; one started while the run is paused stays held, so
  // that Resume lets it go with the others.
  const auto letGo = [&](bool started) {
    std::lock_guard lock(FRunLock);
    if (started && !FPaused) task->Resume();
    --FStarting;
    --tStartingHere;
  };
  bool started;
  try {
    started = task->StartConvert(true, priority);
  } catch (...) {
    letGo(false);  // else a Stop would wait for this start for ever
    throw;
  }
  letGo(started);
  return true;
}

// Both under FRunLock: a task being started sees the flag as it will be.
void TCustomEncoder::Pause() {
  std::lock_guard lock(FRunLock);
  if (!FWorking || FPaused) return;
  FFFmpegList.PauseAll();
  FPaused = true;
}

void TCustomEncoder::Resume() {
  std::lock_guard lock(FRunLock);
  if (!FWorking || !FPaused) return;
  FFFmpegList.ResumeAll();
  FPaused = false;
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  int claimed;
  {
    std::lock_guard lock(FRunLock);
    FPendingTasks = 0;
    claimed = FCurrentTask - 1;
  }
  if (!FWorking) return;
  if (!FThreadMode) {
    // The run is inside Start: the last claimed job stops, even one whose
    // start is still on its way, and Start announces the ends of the others
    // once it has returned to its loop.
    if (claimed >= 0 && claimed < TasksCount()) FFFmpegList.Get(claimed).Stop(false);
    // Start's own thread, or a call it is waiting for, cannot wait for the end.
    if (!AWaitForStop || std::this_thread::get_id() == FStartThread.load() || MainThread::RunningQueuedCall()) return;
    WaitServingMainThread([this] { return FTerminated.load(); });
    return;
  }
  // No task is claimed any more; the ones on their way start first, so that
  // each task is either converting or never started. (A start that fails
  // logs, which may wait for the main thread.)
  WaitServingMainThread([this] {
    std::lock_guard lock(FRunLock);
    return FStarting == tStartingHere;
  });
  FFFmpegList.StopAll(AWaitForStop);
}

void TCustomEncoder::ReleaseEndedWorkers(TFFmpeg& AEnded) {
  std::lock_guard lock(FEndedLock);
  std::erase_if(FEnded, [](TFFmpeg* task) {
    if (!task->ReleaseWorker()) return false;
    if (task->OpensOnStart) task->ReleaseEnded();
    return true;
  });
  FEnded.push_back(&AEnded);
}

void TCustomEncoder::DoTerminate(TFFmpeg* ATask) {
  if (ATask == nullptr) {
    DoAllTerminated();
    return;
  }
  // Before the end is counted: the run's end comes after every release.
  if (FThreadMode) ReleaseEndedWorkers(*ATask);
  if (TTerminateEvent handler = FOnTerminate.Get())
    DeliverTerminate(std::move(handler), TTerminateInfo{FFFmpegList.IndexOf(ATask), ATask->Finished(),
                                                        ATask->FatalException(), ATask->FatalMessage(),
                                                        ATask->InputWarning()});
  // Counted after the delivery is queued: the end that completes the count
  // queues the run's end behind every task's.
  const int complete = ++FCompleteTasks;
  if (FThreadMode && StartNextTask()) return;
  // None left to start (or a Stop took the rest): this end may be the last.
  if (FPendingTasks < 1 && complete >= TasksCount()) DoAllTerminated();
}

void TCustomEncoder::DoAllTerminated() {
  FTerminated = true;
  if (TTerminateEvent handler = FOnTerminate.Get()) DeliverTerminate(std::move(handler), {-1, true, false, {}, {}});
}

void TCustomEncoder::DeliverTerminate(TTerminateEvent AHandler, const TTerminateInfo& AInfo) {
  if (!FThreadMode && FWorking) {
    AHandler(Self(), AInfo);
    return;
  }
  FTerminations.Post(std::move(AHandler), Self(), AInfo, FTriggerEventInMainThread);
}

}  // namespace qv
