// quorvane merge with several pairs: each pair one task of the encoder, run
// --jobs at a time; a pair that cannot be merged is reported and the others go on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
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
#include "runtime/platform/Console.h"
#include "runtime/platform/Files.h"
#include "runtime/platform/PathRules.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

struct TBatchJob {
  TMergePair Pair;
  std::string Output;
  std::string Label;  // "[2/5]"
  std::string Error;  // why it was not merged; empty while it may be
  TMergeRecipe Recipe;
  int Percent = 0;
  TOutputFolders Folders;  // made for its output, removed again when left empty
  TTerminateInfo End;
  bool Ended = false;
  TMergeTaskState Task;
};

// What a name stands for on disk: the file itself where it exists (a link,
// another spelling), else the name made absolute with its folders resolved.
std::string FileIdentity(const std::string& name) {
  std::string path = name;
  if (path.starts_with("unicode:")) path.erase(0, 8);
  if (path.starts_with("file:")) path.erase(0, 5);
  if (const std::string id = platform::FileIdentity(path); !id.empty()) return "=" + id;
  std::error_code ec;
  const fs::path full = fs::weakly_canonical(fs::absolute(platform::FsPath(path), ec), ec);
  // Names of files still to be made compare as the file system will (without case on Windows).
  return platform::FileNameKey(platform::Utf8Path(ec ? platform::FsPath(path).lexically_normal() : full));
}

// "v+a (2).MP4" for "v+a.MP4".
std::string NumberedName(const std::string& output, int number) {
  const fs::path path(output);
  return (path.parent_path() / (path.stem().string() + Format(" (%d)", number) + path.extension().string())).string();
}

// Each pair gets an output of its own: a name an earlier pair already takes
// gets the first free number. -y replaces files that were there before the
// batch, never the output of another of its pairs.
void GiveDistinctOutputs(std::vector<TBatchJob>& jobs) {
  std::vector<std::string> identities;
  std::set<std::string> taken;
  for (const TBatchJob& job : jobs) taken.insert(identities.emplace_back(FileIdentity(job.Output)));
  std::set<std::string> given;
  std::map<std::string, int> lastNumber;  // per name taken more than once
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::string identity = identities[i];
    if (given.contains(identity)) {
      for (int& n = lastNumber.try_emplace(identity, 1).first->second;;) {
        const std::string candidate = NumberedName(jobs[i].Output, ++n);
        const std::string numbered = FileIdentity(candidate);
        if (!taken.contains(numbered)) {
          jobs[i].Output = candidate;
          identity = numbered;
          break;
        }
      }
    }
    given.insert(identity);
    taken.insert(identity);
  }
}

// No pair may write onto an input of any pair, its own or another's.
void RefuseOutputsThatAreInputs(std::vector<TBatchJob>& jobs) {
  // identity -> each pair that reads it, as "the video file of [2/5]"
  std::multimap<std::string, std::pair<const TBatchJob*, std::string>> inputs;
  for (const TBatchJob& job : jobs) {
    inputs.emplace(FileIdentity(job.Pair.Video), std::pair(&job, "the video file of " + job.Label));
    inputs.emplace(FileIdentity(job.Pair.Audio), std::pair(&job, "the audio file of " + job.Label));
  }
  for (TBatchJob& job : jobs) {
    const auto [first, last] = inputs.equal_range(FileIdentity(job.Output));
    for (auto it = first; it != last && job.Error.empty(); ++it)
      // The pair's own inputs: OutputRefusal says it as for a single merge.
      if (it->second.first != &job)
        job.Error = "the output " + job.Output + " is " + it->second.second + "; choose another output folder";
  }
}

// Probes the pair and builds its recipe; the reason in job.Error when it cannot.
void PrepareJob(TFFEncoder& encoder, const TMergeArguments& arguments, TBatchJob& job) {
  int refusedCode = 0;
  if (job.Error.empty())
    job.Error = OutputRefusal(job.Output, job.Pair.Video, job.Pair.Audio, arguments.Overwrite, refusedCode);
  if (!job.Error.empty()) return;
  std::string failure;
  const TMergeLog log = [&](const std::string& line) {
    if (line.starts_with("***")) failure = line.substr(3);
    if (arguments.Verbose) std::fprintf(stderr, "%s %s\n", job.Label.c_str(), line.c_str());
  };
  std::optional<TMergeStreams> streams = ProbeMergeInputs(encoder.Decoder(), job.Pair.Video, job.Pair.Audio, log);
  if (!streams) {
    job.Error = failure;
    return;
  }
  // Each pair is aligned on its own sounds.
  TMergeSettings settings = arguments.Settings;
  std::string aligned;
  if (arguments.SyncAuto) {
    job.Error = AlignPair(job.Pair.Video, job.Pair.Audio, *streams, settings, aligned);
    if (!job.Error.empty()) return;
    if (!arguments.DryRun) std::fprintf(stderr, "%s aligned: %s\n", job.Label.c_str(), aligned.c_str());
  }
  std::string measured;
  job.Error = MeasurePair(job.Pair.Video, job.Pair.Audio, settings, *streams, measured);
  if (!job.Error.empty()) return;
  if (!measured.empty()) log("Levels: " + measured);
  job.Recipe = BuildMergeRecipe(settings, *streams, ProgramFolderOrHere());
  job.Error = TrackLabelProblem(settings, job.Recipe.AudioTracks.size());
  if (!job.Error.empty()) return;
  job.Error = LogoProblem(settings, job.Recipe);
  if (!job.Error.empty()) return;
  if (arguments.DryRun) {
    std::printf("%s %s + %s\n", job.Label.c_str(), job.Pair.Video.c_str(), job.Pair.Audio.c_str());
    if (!aligned.empty()) std::printf("sync: %s\n", aligned.c_str());
    if (!measured.empty()) std::printf("levels: %s\n", measured.c_str());
    PrintDryRun(job.Recipe, job.Output);
  }
}

// Its task opens the pair's files when it starts and closes them when it ends.
void AddJobTask(TFFEncoder& encoder, bool verbose, TBatchJob& job) {
  if (const std::string problem = job.Folders.Make(job.Output); !problem.empty()) {
    job.Error = "cannot create the folder " + job.Folders.Failed() + ": " + problem;
    return;
  }
  // Called on the job's thread too.
  const TMergeLog log = [&job, verbose](const std::string& line) {
    if (verbose) std::fprintf(stderr, "%s %s\n", job.Label.c_str(), line.c_str());
  };
  log("Streams: " + PlanText(job.Recipe.Plan));
  LogTracks(job.Recipe, log);
  AddMergeTask(encoder, job.Pair.Video, job.Pair.Audio, job.Output, job.Recipe, log, job.Task);
}

}  // namespace

int RunMergeBatch(TMergeArguments& arguments) {
  MainThread::BindToCurrentThread();
  TFFEncoder encoder;
  if (!encoder.LoadAVLib(LibraryFolder())) {
    std::fprintf(stderr, "quorvane merge: %s\n", encoder.LastErrMsg().c_str());
    return kExitFailed;
  }
  const int count = static_cast<int>(arguments.Pairs.size());
  std::vector<TBatchJob> jobs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TBatchJob& job = jobs[static_cast<std::size_t>(i)];
    job.Pair = arguments.Pairs[static_cast<std::size_t>(i)];
    job.Output = BatchOutput(arguments, job.Pair);
    job.Label = Format("[%d/%d]", i + 1, count);
  }
  // Every pair checked against every other before anything is written.
  GiveDistinctOutputs(jobs);
  RefuseOutputsThatAreInputs(jobs);
  // Probing writes nothing: a stop signal still ends the process here.
  for (TBatchJob& job : jobs) PrepareJob(encoder, arguments, job);

  // From here a stop signal stops the jobs instead of ending the process.
  TMainLoop loop;
  std::map<int, TBatchJob*> byTask;
  if (!arguments.DryRun) {
    for (TBatchJob& job : jobs) {
      if (!job.Error.empty()) continue;
      AddJobTask(encoder, arguments.Verbose, job);
      if (job.Error.empty()) byTask[encoder.TasksCount() - 1] = &job;
    }
  }

  bool stopped = false;
  if (!byTask.empty()) {
    const bool terminal = platform::StderrIsTerminal();
    encoder.SetOnProgress([&](TFFEncoder&, const TProgressInfo& info) {
      const auto it = byTask.find(info.TaskIndex);
      if (it == byTask.end()) return;
      if (const auto percent = ProgressPercent(info.CurrentDuration, info.TotalDuration))
        it->second->Percent = std::max(it->second->Percent, *percent);
      // Each running job's share, and the whole batch's.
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
    if (!job.Task.Started) {
      // Stopped before its turn: its output, if there is one, is not its own.
      std::fprintf(stderr, "quorvane merge: %s: not started\n", pair.c_str());
    } else if (job.End.Exception && !job.Task.Opened) {
      ++failed;
      std::fprintf(stderr, "quorvane merge: %s: %s\n", pair.c_str(), job.End.ExceptionMsg.c_str());
    } else if (job.End.Exception) {
      ++failed;
      std::fprintf(stderr, "quorvane merge: %s: %s; %s\n", pair.c_str(), job.End.ExceptionMsg.c_str(),
                   KeptText(job.Output).c_str());
    } else if (!job.End.Finished) {
      if (job.Task.Opened && fs::exists(job.Output, ec)) {
        std::fprintf(stderr, "quorvane merge: %s: stopped; %s\n", pair.c_str(), KeptText(job.Output).c_str());
      } else {
        std::fprintf(stderr, "quorvane merge: %s: stopped before anything was written; no output file was kept\n",
                     pair.c_str());
      }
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
