// Engine control: starting a job on a worker or on the caller's thread, the
// pause gate, stopping, announcing the end, post hooks and the previewer.
#include <chrono>
#include <mutex>

#include "engine/TranscodeRun.h"
#include "runtime/FFLog.h"
#include "runtime/MainThread.h"
#include "runtime/platform/Threads.h"

namespace qv {

void TCustomFFmpeg::ClaimThread() const noexcept { MainThread::SetThreadOwner(this); }

std::string TCustomFFmpeg::FatalMessage() const {
  std::lock_guard lock(FFatalLock);
  return FFatalMessage;
}

bool TCustomFFmpeg::StartConvert(bool AUseThread, int APriority) {
  if (FConverting || FTerminated) return false;
  const char* missing = Fnb_output_files() == 0  ? "At least one output file must be specified"
                        : Fnb_input_files() == 0 ? "At least one input file must be specified"
                                                 : nullptr;
  if (missing != nullptr && !FOnPrepare) {
    Cleanup();
    FFLogger().Log(this, TLogLevel::llQuiet, missing);
    FFatalException = true;
    {
      std::lock_guard lock(FFatalLock);
      FFatalMessage = missing;
    }
    NotifyTerminate();
    return false;
  }
  // FBroken is left as it is: a stop made before the start holds (an engine
  // runs one job).
  FConverting = true;
  FFinished = false;
  FTerminated = false;
  if (!AUseThread) {
    RunConversion();
    return false;
  }
  FPriority = APriority;
  // Created held: the caller's Resume starts the job.
  FWorker.Start([this] {
    ClaimThread();
    if (FPriority != 0) platform::SetCurrentThreadNice(FPriority);
    PauseGate();
    RunConversion();
  });
  return true;
}

void TCustomFFmpeg::RunConversion() noexcept {
  const auto record = [this](const char* what) {
    try {
      FFLogger().Log(this, TLogLevel::llQuiet, what);
    } catch (...) {
    }
    FFatalException = true;
    std::lock_guard lock(FFatalLock);
    FFatalMessage = what;
  };
  const auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      record(e.what());
    } catch (...) {
      record("Unknown exception");
    }
  };
  FFinished = false;
  bool ready = true;
  if (FOnPrepare) {
    guarded([&] {
      std::string failure = FOnPrepare(*this);
      if (failure.empty() && Fnb_output_files() == 0) failure = "At least one output file must be specified";
      if (failure.empty() && Fnb_input_files() == 0) failure = "At least one input file must be specified";
      ready = failure.empty();
      // An open given up for a stop is the stop, not a failure.
      if (!ready && !FBroken) record(failure.c_str());
    });
    ready = ready && !FFatalException;
  }
  if (ready) guarded([this] {
    FLastErrMsg.clear();
    if (const int ret = transcode_init(); ret < 0) {
      if (FLastErrMsg.empty()) FLastErrMsg = ErrorText("transcode_init() error", ret);
      throw FFmpegException(FLastErrMsg);
    }
    if (FOutputDuration < 0) FOutputDuration = FInputDuration;
    // A -t beyond the inputs' end does not make the output longer.
    if (!FJoinMode && FInputDuration > 0 && FOutputDuration > FInputDuration) FOutputDuration = FInputDuration;
    TTranscodeRun(*this).Run();
  });
  guarded([this] { Cleanup(); });
  guarded([this] { NotifyTerminate(); });
  // Delivers a pending repeat notice of the job's last log line.
  try {
    av::av_log(nullptr, AV_LOG_QUIET, "%s", "");
  } catch (...) {
  }
}

void TCustomFFmpeg::NotifyTerminate() {
  // In this order: StopOrTerminate, seeing the job no longer converting, must
  // also see it ended, or it would announce the end a second time.
  FTerminated = true;
  FConverting = false;
  if (FOnTerminate) FOnTerminate(*this);
}

void TCustomFFmpeg::PauseGate() {
  if (FWorker.Gate()) take_pause_off();
}

void TCustomFFmpeg::take_pause_off() {
  // The pause does not count against the stalls the time-outs watch for,
  // nor against rate emulation; the first thread through takes it off.
  const std::int64_t paused = FWorker.TakePause();
  if (paused > 0) {
    for (TInputFile& f : Finput_files) f.watch->Shift(paused);
    for (TOutputFile& f : Foutput_files)
      if (f.watch) f.watch->Shift(paused);
    FPausedTotal += paused;
  }
}

void TCustomFFmpeg::Pause() {
  if (FWorker.Pause()) FScheduler.Pause();
}

void TCustomFFmpeg::Resume() {
  if (FWorker.Resume()) FScheduler.Resume();
}

bool TCustomFFmpeg::Paused() const { return FWorker.Paused(); }

bool TCustomFFmpeg::ReleaseWorker() {
  if (!FWorker.Done()) return false;
  FWorker.Join();
  return true;
}

void TCustomFFmpeg::Stop(bool AWaitForStop) {
  FBroken = true;
  FScheduler.Stop();
  if (!FWorker.Started()) return;
  Resume();
  if (!AWaitForStop) return;
  // A handler of the job itself (on one of its threads, or a call its worker
  // handed to the main thread and waits for) would wait for its own end: the
  // stop is taken, and the job ends once the handler returns.
  if (MainThread::ThreadOwner() == this) return;
  const bool onMain = MainThread::IsMainThread();
  while (!FWorker.WaitDone(std::chrono::milliseconds(20)))
    // The worker may be waiting for the main thread to run one of its calls.
    if (onMain) MainThread::CheckSynchronize();
  FWorker.Join();
}

void TCustomFFmpeg::StopOrTerminate(bool AWaitForStop) {
  if (FConverting) {
    Stop(AWaitForStop);
    return;
  }
  // Announced once, however often stopped; a later call may still wait for it.
  if (FTerminated || FEndClaimed.exchange(true)) {
    if (AWaitForStop && FTermThread.joinable() && FTermThread.get_id() != std::this_thread::get_id())
      FTermThread.join();
    return;
  }
  FTermThread = std::jthread([this] {
    try {
      NotifyTerminate();
    } catch (...) {
      // a throwing handler must not end the process
    }
  });
  if (AWaitForStop) FTermThread.join();
}

}  // namespace qv
