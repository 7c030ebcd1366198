// Running the task list: starting tasks on workers or on the caller's thread,
// pause, resume, stop, and the end of each task and of the run.
#include <chrono>
#include <thread>

#include "encoder/FFEncode.h"
#include "runtime/MainThread.h"

namespace qv {

namespace {

// Waits until done() holds; on the main thread it serves the hand-off
// meanwhile, as the thread it waits for may be waiting for the main thread.
template <class Done>
void WaitServingMainThread(Done done) {
  const bool onMain = MainThread::IsMainThread();
  while (!done())
    if (!onMain || !MainThread::CheckSynchronize()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
  // Held so that a Stop sees each task either started or not yet claimed.
  std::lock_guard lock(FTerminateLock);
  while (AThreadCount-- > 0 && StartNextTask()) {
  }
}

bool TCustomEncoder::StartNextTask() {
  TFFmpeg* task;
  {
    // Claimed under the lock Stop takes to end the claims.
    std::lock_guard lock(FTerminateLock);
    if (FPendingTasks <= 0) return false;
    --FPendingTasks;
    // The index moves on before the task starts: a task that cannot start
    // announces its end at once, and that end may start the next task.
    task = &FFFmpegList.Get(FCurrentTask++);
    task->ReportInterval = static_cast<std::int64_t>(FProgressInterval) * 1000;
  }
  const int priority = NiceIncrement(FThreadPriority);
  if (FThreadMode) {
    // Thread mode calls here with FTerminateLock held (recursively) until
    // the worker runs. A task that starts while the run is paused starts
    // held, so that Resume lets it go with the others.
    if (task->StartConvert(true, priority) && !FPaused) task->Resume();
  } else {
    task->StartConvert(false, priority);
  }
  return true;
}

// Both under FTerminateLock: a task started meanwhile sees the flag as it will be.
void TCustomEncoder::Pause() {
  std::lock_guard lock(FTerminateLock);
  if (!FWorking || FPaused) return;
  FFFmpegList.PauseAll();
  FPaused = true;
}

void TCustomEncoder::Resume() {
  std::lock_guard lock(FTerminateLock);
  if (!FWorking || !FPaused) return;
  FFFmpegList.ResumeAll();
  FPaused = false;
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  int claimed;
  {
    // Waits out a task being started: after this no task starts any more.
    std::lock_guard lock(FTerminateLock);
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
  FFFmpegList.StopAll(AWaitForStop);
}

void TCustomEncoder::DoTerminate(TFFmpeg* ATask) {
  std::lock_guard lock(FTerminateLock);
  if (ATask == nullptr) {
    DoAllTerminated();
    return;
  }
  if (TTerminateEvent handler = FOnTerminate.Get()) {
    FTerminateInfo.TaskIndex = FFFmpegList.IndexOf(ATask);
    FTerminateInfo.Finished = ATask->Finished();
    FTerminateInfo.Exception = ATask->FatalException();
    FTerminateInfo.ExceptionMsg = ATask->FatalMessage();
    FTerminateInfo.Warning = ATask->InputWarning();
    DeliverTerminate(handler);
  }
  const int complete = ++FCompleteTasks;
  if (FPendingTasks < 1) {
    if (complete >= TasksCount()) DoAllTerminated();
  } else if (FThreadMode) {
    StartNextTask();
  }
}

void TCustomEncoder::DoAllTerminated() {
  FTerminated = true;
  if (TTerminateEvent handler = FOnTerminate.Get()) {
    FTerminateInfo = TTerminateInfo{-1, true, false, {}, {}};
    DeliverTerminate(handler);
  }
}

void TCustomEncoder::DeliverTerminate(const TTerminateEvent& AHandler) {
  if (!FThreadMode && FWorking) {
    AHandler(Self(), FTerminateInfo);
    return;
  }
  ReapTerminateThreads(false);
  auto thread = std::make_unique<TDoTerminateThread>(AHandler, Self(), FTerminateInfo, FThreadTerminated,
                                                     FTriggerEventInMainThread, FClosing);
  std::lock_guard lock(FTerminateThreadsLock);
  FTerminateThreads.push_back(std::move(thread));
}

void TCustomEncoder::ReapTerminateThreads(bool AAll) {
  std::list<std::unique_ptr<TDoTerminateThread>> ended;
  {
    std::lock_guard lock(FTerminateThreadsLock);
    // From inside a handler only ended deliveries are joined: the others wait
    // for the one running that handler.
    if (AAll && !TDoTerminateThread::InsideDelivery()) {
      ended.swap(FTerminateThreads);
    } else {
      for (auto it = FTerminateThreads.begin(); it != FTerminateThreads.end();) {
        auto next = std::next(it);
        if ((*it)->Finished()) ended.splice(ended.end(), FTerminateThreads, it);
        it = next;
      }
    }
  }
  for (auto& thread : ended) WaitServingMainThread([&thread] { return thread->Finished(); });
  ended.clear();
}

}  // namespace qv
