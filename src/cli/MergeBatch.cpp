// quorvane merge with several pairs: each pair one task of the encoder, run
// --jobs at a time; a pair that cannot be merged is reported and the others go on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/MainLoop.h"
#include "cli/MergeArguments.h"
#include "cli/MergeCommand.h"
#include "encoder/FFEncode.h"
#include "merge/MergeInput.h"
#include "merge/MergeJob.h"
#include "merge/MergePlan.h"
#include "merge/MergeTexts.h"
#include "probe/FFDecoder.h"
#include "runtime/FFLoad.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

struct TBatchJob {
  TMergePair Pair;
  std::string Output;
  std::string Label;  // "[2/5]"
  std::string Error;  // why it was not merged; empty while it may be
  int Task = -1;
  int Percent = 0;
  TOutputFolders Folders;  // made for its output, removed again when left empty
  TTerminateInfo End;
  bool Ended = false;
};

// Probes the pair and adds its task; the reason in job.Error when it cannot.
void PrepareJob(TFFEncoder& encoder, const TMergeArguments& arguments, TBatchJob& job) {
  const TMergeSettings& settings = arguments.Settings;
  int refusedCode = 0;
  job.Error = OutputRefusal(job.Output, job.Pair.Video, job.Pair.Audio, arguments.Overwrite, refusedCode);
  if (!job.Error.empty()) return;
  std::string failure;
  const TMergeLog log = [&](const std::string& line) {
    if (line.starts_with("***") && line != "***Can do convert.") failure = line.substr(3);
    if (arguments.Verbose) std::fprintf(stderr, "%s %s\n", job.Label.c_str(), line.c_str());
  };
  const std::optional<TMergeStreams> streams = ProbeMergeInputs(encoder.Decoder(), job.Pair.Video, job.Pair.Audio, log);
  if (!streams) {
    job.Error = failure;
    return;
  }
  const TMergeRecipe recipe = BuildMergeRecipe(settings, *streams, ProgramFolderOrHere());
  job.Error = LogoProblem(settings, recipe);
  if (!job.Error.empty()) return;
  if (arguments.DryRun) {
    std::printf("%s %s + %s\n", job.Label.c_str(), job.Pair.Video.c_str(), job.Pair.Audio.c_str());
    PrintDryRun(recipe, job.Output);
    return;
  }
  if (const std::string problem = job.Folders.Make(job.Output); !problem.empty()) {
    job.Error = "cannot create the folder " + job.Folders.Failed() + ": " + problem;
    return;
  }
  log("Streams: " + PlanText(recipe.Plan));
  const int tasks = encoder.TasksCount();
  job.Task = BuildMergeTask(encoder, job.Pair.Video, job.Pair.Audio, job.Output, recipe.Options, log,
                            recipe.AudioOptions);
  if (job.Task < 0) {
    // A task left without its output must not run with the others.
    while (encoder.TasksCount() > tasks) encoder.RemoveTask(encoder.TasksCount() - 1);
    job.Error = failure;
    job.Folders.Forget();
  }
}

}  // namespace

int RunMergeBatch(TMergeArguments& arguments) {
  MainThread::BindToCurrentThread();
  TFFEncoder encoder;
  if (!encoder.LoadAVLib(LibraryFolder())) {
    std::fprintf(stderr, "quorvane merge: %s\n", encoder.LastErrMsg().c_str());
    return kExitFailed;
  }
  // A stop signal stops the jobs from here on instead of ending the process.
  TMainLoop loop;
  std::vector<TBatchJob> jobs;
  const int count = static_cast<int>(arguments.Pairs.size());
  for (int i = 0; i < count; ++i) {
    TBatchJob job;
    job.Pair = arguments.Pairs[static_cast<std::size_t>(i)];
    job.Output = BatchOutput(arguments, job.Pair);
    job.Label = Format("[%d/%d]", i + 1, count);
    PrepareJob(encoder, arguments, job);
    jobs.push_back(std::move(job));
  }
  std::map<int, TBatchJob*> byTask;
  for (TBatchJob& job : jobs)
    if (job.Task >= 0) byTask[job.Task] = &job;

  bool stopped = false;
  if (!arguments.DryRun && !byTask.empty()) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    encoder.SetOnProgress([&](TFFEncoder&, const TProgressInfo& info) {
      const auto it = byTask.find(info.TaskIndex);
      if (it == byTask.end()) return;
      if (const auto percent = ProgressPercent(info.CurrentDuration, info.TotalDuration))
        it->second->Percent = std::max(it->second->Percent, *percent);
      // Each job's share, and the whole batch's.
      std::string line;
      int sum = 0;
      for (const auto& [task, job] : byTask) {
        sum += job->Percent;
        if (!job->Ended && job->Percent > 0) line += Format("%s %3d%%  ", job->Label.c_str(), job->Percent);
      }
      line += Format("overall %3d%%", sum / static_cast<int>(byTask.size()));
      ShowProgress(terminal, line);
    });
    encoder.SetOnTerminate([&](TFFEncoder&, const TTerminateInfo& info) {
      if (info.TaskIndex < 0) {
        loop.Finish();
      } else if (const auto it = byTask.find(info.TaskIndex); it != byTask.end()) {
        it->second->End = info;
        it->second->Ended = true;
        if (info.Finished && !info.Exception) it->second->Percent = 100;
      }
    });
    encoder.Start(arguments.Jobs);
    stopped = loop.Run([&] { encoder.Stop(false); });
    encoder.Stop(true);
    if (terminal) std::fprintf(stderr, "\r\033[K");
  }

  int failed = 0;
  std::error_code ec;
  for (TBatchJob& job : jobs) {
    const std::string pair = job.Label + " " + job.Pair.Video + " + " + job.Pair.Audio;
    if (!job.Error.empty()) {
      ++failed;
      std::fprintf(stderr, "quorvane merge: %s: %s\n", pair.c_str(), job.Error.c_str());
      continue;
    }
    if (arguments.DryRun) continue;
    if (!fs::exists(job.Output, ec)) job.Folders.Forget();
    if (job.End.Exception) {
      ++failed;
      std::fprintf(stderr, "quorvane merge: %s: %s; %s\n", pair.c_str(), job.End.ExceptionMsg.c_str(),
                   KeptText(job.Output).c_str());
    } else if (!job.End.Finished) {
      std::fprintf(stderr, "quorvane merge: %s: stopped; %s\n", pair.c_str(), KeptText(job.Output).c_str());
    } else if (!job.End.Warning.empty()) {
      ++failed;
      std::fprintf(stderr, "quorvane merge: %s: %s; %s holds what was read\n", pair.c_str(), job.End.Warning.c_str(),
                   job.Output.c_str());
    } else {
      std::printf("%s\n", job.Output.c_str());
    }
  }
  if (failed > 0)
    std::fprintf(stderr, "quorvane merge: %d of %d pairs could not be merged\n", failed, count);
  if (stopped) return kExitInterrupted;
  return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace qv::cli
