// quorvane merge VIDEO AUDIO [options]: the merge window's job from a command
// line, with the same probe, option rule, task and output name.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/MainLoop.h"
#include "cli/MergeArguments.h"
#include "cli/MergeCommand.h"
#include "encoder/FFEncode.h"
#include "merge/AutoSync.h"
#include "merge/Loudness.h"
#include "merge/MergeMix.h"
#include "merge/MergeInput.h"
#include "merge/MergeJob.h"
#include "merge/MergeOptions.h"
#include "merge/MergePlan.h"
#include "merge/MergeTexts.h"
#include "probe/FFDecoder.h"
#include "runtime/FFLoad.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"
#include "runtime/platform/Console.h"

namespace qv::cli {
namespace {

// Prints the problem, then the whole merge usage text, and returns the usage exit code so a script
// can tell a bad command line from a failed merge.
int UsageError(const std::string& text) {
  std::fprintf(stderr, "quorvane merge: %s\n%s", text.c_str(), MergeUsage().c_str());
  return kExitUsage;
}

// Said after the job log's "***No video stream" or "***No audio stream": which
// file lacks the stream, and whether the other file has it (the two files were
// then most likely given the wrong way round).
void ExplainMissingStream(TCustomDecoder& decoder, const std::string& lacking, const std::string& other,
                          bool video) {
  // Opens the other file only to look for the stream, then closes it so the decoder is free again.
  // If that file cannot be opened, otherHasIt stays false and the general message is given. The
  // format makes the words fit, giving "a video file" and "an audio file".
  const char* kind = video ? "video" : "audio";
  bool otherHasIt = false;
  if (decoder.LoadFile(other, "")) {
    otherHasIt = (video ? decoder.FirstVideoStreamIndex() : decoder.FirstAudioStreamIndex()) >= 0;
    decoder.CloseFile();
  }
  if (otherHasIt) {
    std::fprintf(stderr,
                 "quorvane merge: %s has no %s stream, but %s has one: the two files seem swapped; give the video "
                 "file first, then the audio file\n",
                 lacking.c_str(), kind, other.c_str());
  } else {
    std::fprintf(stderr,
                 "quorvane merge: %s has no %s stream; the %s file must be a%s %s file (were the two files "
                 "swapped?)\n",
                 lacking.c_str(), kind, video ? "first" : "second", video ? "" : "n", kind);
  }
}

}  // namespace

void AddMergeTask(TFFEncoder& encoder, const std::string& video, const std::string& audio, const std::string& output,
                  const TMergeRecipe& recipe, const TMergeLog& log, TMergeTaskState& state) {
  // The lambda copies the names, recipe and log, so the task can run after the caller's strings
  // are gone; only state is held by reference. It runs when the task starts. Started is set before
  // any file is opened, and Opened only once the output is open too, so a caller can tell a failed
  // or stalled open from a failure during the work. A non-empty returned text fails the task.
  encoder.AddTask([=, &state](TTaskBuilder& task) -> std::string {
    state.Started = true;
    TInputOptions input;
    InitInputOptions(input);
    if (task.AddInput(video, &input) < 0) return "Video file open error: " + task.LastErrMsg();
    // Reset between the two inputs so nothing set for the video carries over to the audio; only
    // the audio input gets recipe.AudioOptions.
    InitInputOptions(input);
    input.Options = recipe.AudioOptions;
    if (task.AddInput(audio, &input) < 0) return "Audio file open error: " + task.LastErrMsg();
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = recipe.Options;
    if (task.SetOutput(output, &out) < 0) return "Cannot do convert, error: " + task.LastErrMsg();
    log("");
    log("***Can do convert.");
    log("");
    state.Opened = true;
    return {};
  });
}

std::string OutputRefusal(const std::string& output, const std::string& video, const std::string& audio,
                          bool overwrite, int& exitCode) {
  // The clash test comes before the existence test, so -y can never let an input be overwritten. A
  // clash gives kExitUsage, while an existing output without -y gives kExitFailed.
  if (const TOutputClash clash = OutputClash(output, video, audio); clash != TOutputClash::ocNone) {
    exitCode = kExitUsage;
    return "the output " + output + " is the " + (clash == TOutputClash::ocVideo ? "video" : "audio") +
           " file itself; choose another output name";
  }
  // symlink_status looks at a link itself, so a dangling link at the output path counts as
  // existing. With ec, a failed lookup counts as absent instead of throwing.
  if (std::error_code ec; !overwrite && std::filesystem::exists(std::filesystem::symlink_status(output, ec))) {
    exitCode = kExitFailed;
    return output + " exists; give -y (--overwrite) to replace it";
  }
  return {};
}

std::string LogoProblem(const TMergeSettings& settings, const TMergeRecipe& recipe) {
  std::error_code ec;
  // The logo is checked only when settings.ComboBox6 is above zero; a failed lookup also counts as
  // missing.
  if (settings.ComboBox6 > 0 && !std::filesystem::is_regular_file(recipe.Logo, ec))
    return "the logo " + recipe.Logo + " is missing";
  return {};
}

void PrintDryRun(const TMergeRecipe& recipe, const std::string& output) {
  if (!recipe.AudioOptions.empty()) std::printf("audio input options: %s\n", recipe.AudioOptions.c_str());
  std::printf("options: %s\noutput: %s\nstreams: %s\n", recipe.Options.c_str(), output.c_str(),
              PlanText(recipe.Plan).c_str());
  // Lowers the first letter of each log line, so "Tracks: ..." prints as "tracks: ..." like the
  // other dry-run lines.
  LogTracks(recipe, [](const std::string& line) { std::printf("%c%s\n", std::tolower(line[0]), line.c_str() + 1); });
}

void LogTracks(const TMergeRecipe& recipe, const TMergeLog& log) {
  log("Tracks: " + recipe.Tracks);
  if (!recipe.Music.empty()) log("Music: " + recipe.Music);
}

std::string AlignPair(const std::string& video, const std::string& audio, const TMergeStreams& streams,
                      TMergeSettings& settings, std::string& said) {
  const bool terminal = platform::StderrIsTerminal();
  // Progress is drawn only on a terminal; a fraction of 0.37 shows "aligning  37%".
  const sync::TSyncResult result = AnalyzeMergePair(video, audio, streams, {}, [terminal](double fraction) {
    if (terminal) ShowProgress(true, Format("aligning %3d%%", static_cast<int>(fraction * 100)));
  });
  // Clears the progress line so the next message starts on an empty line.
  if (terminal) std::fprintf(stderr, "\r\033[K");
  // settings is changed only for an accepted match; on a refusal it stays as given.
  if (!result.Accepted)
    return "automatic sync refused: " + result.Reason + " Give the offset with --delay MS instead.";
  ApplySyncResult(result, settings);
  said = SyncResultText(result);
  return {};
}

std::string MeasurePair(const std::string& video, const std::string& audio, const TMergeSettings& settings,
                        TMergeStreams& streams, std::string& said) {
  // When the settings need no levels, nothing is measured and said stays untouched.
  if (!NeedsLevels(settings, streams)) return {};
  const bool terminal = platform::StderrIsTerminal();
  const TLevelResult result = MeasureMergeLevels(video, audio, settings, streams, {}, [terminal](double fraction) {
    if (terminal) ShowProgress(true, Format("measuring loudness %3d%%", static_cast<int>(fraction * 100)));
  });
  if (terminal) std::fprintf(stderr, "\r\033[K");
  if (!result.Error.empty()) return "cannot measure the loudness: " + result.Error;
  // streams.Levels is replaced only after a measurement without error.
  streams.Levels = result.Levels;
  said = LevelText(result, settings);
  return {};
}

std::string KeptText(const std::string& output) {
  std::error_code ec;
  return std::filesystem::exists(output, ec) ? output + " holds what was done so far" : "no output file was kept";
}

void ShowProgress(bool terminal, const std::string& line) {
  // A terminal shows one line that keeps changing; a log gets each report.
  if (terminal) {
    // \r goes back to the line's start and \033[K erases whatever a longer earlier line left, such
    // as the last digit of "frame=100" under "frame=99".
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string ProgramFolderOrHere() {
  const std::string program = ProgramFolder();
  // Gives "." so the logo is looked for from the working folder when the program's own folder is
  // unknown.
  return program.empty() ? "." : program;
}

int RunMerge(const std::vector<std::string>& args) {
  TMergeArguments arguments;
  // A parse problem wins over --help and --version, which are honoured only on a command line that
  // parses.
  if (const std::string problem = ParseMergeArguments(args, arguments); !problem.empty()) return UsageError(problem);
  if (arguments.Help) {
    std::printf("%s", MergeHelp().c_str());
    return kExitOk;
  }
  if (arguments.Version) {
    std::printf("%s\n", VersionLine().c_str());
    return kExitOk;
  }
  // More than one pair goes to the batch path. Its notes are printed here because the notes loop
  // below is not reached on that path.
  if (arguments.Pairs.size() > 1) {
    for (const std::string& note : arguments.Notes) std::fprintf(stderr, "quorvane merge: %s\n", note.c_str());
    return RunMergeBatch(arguments);
  }
  TMergeSettings settings = arguments.Settings;
  const std::string& video = arguments.Pairs.front().Video;
  const std::string& audio = arguments.Pairs.front().Audio;
  const bool verbose = arguments.Verbose;
  const std::string output = MergeOutput(arguments);
  // Notes go to stderr, so stdout keeps only the output path or the dry-run report.
  for (const std::string& note : arguments.Notes) std::fprintf(stderr, "quorvane merge: %s\n", note.c_str());

  // Refused before anything is opened: writing would destroy the input.
  int refusedCode = kExitOk;
  if (const std::string refusal = OutputRefusal(output, video, audio, arguments.Overwrite, refusedCode);
      !refusal.empty()) {
    std::fprintf(stderr, "quorvane merge: %s\n", refusal.c_str());
    return refusedCode;
  }

  MainThread::BindToCurrentThread();
  TFFEncoder encoder;
  if (!encoder.LoadAVLib(LibraryFolder())) {
    std::fprintf(stderr, "quorvane merge: %s\n", encoder.LastErrMsg().c_str());
    return kExitFailed;
  }
  // The window's job log: failures always, the rest with -v.
  std::string failure;
  // Every "***" line is printed and the last one is kept in failure, which the missing-stream
  // check below compares word for word; other lines appear only with -v.
  const TMergeLog log = [verbose, &failure](const std::string& line) {
    if (line.starts_with("***")) failure = line;
    if (verbose || line.starts_with("***")) std::fprintf(stderr, "%s\n", line.c_str());
  };
  std::optional<TMergeStreams> streams = ProbeMergeInputs(encoder.Decoder(), video, audio, log);
  if (!streams) {
    // Only these two exact failures get the extra explanation; any other probe failure has already
    // been printed by the log.
    if (failure == "***No video stream") ExplainMissingStream(encoder.Decoder(), video, audio, true);
    if (failure == "***No audio stream") ExplainMissingStream(encoder.Decoder(), audio, video, false);
    return kExitFailed;
  }
  if (arguments.SyncAuto) {
    std::string aligned;
    if (const std::string refusal = AlignPair(video, audio, *streams, settings, aligned); !refusal.empty()) {
      std::fprintf(stderr, "quorvane merge: %s\n", refusal.c_str());
      return kExitFailed;
    }
    // A dry run puts the sync result on stdout with the rest of its report; a real run keeps
    // stdout for the output path.
    if (arguments.DryRun) {
      std::printf("sync: %s\n", aligned.c_str());
    } else {
      std::fprintf(stderr, "quorvane merge: aligned: %s\n", aligned.c_str());
    }
  }
  std::string measured;
  if (const std::string problem = MeasurePair(video, audio, settings, *streams, measured); !problem.empty()) {
    std::fprintf(stderr, "quorvane merge: %s\n", problem.c_str());
    return kExitFailed;
  }
  if (!measured.empty()) {
    if (arguments.DryRun) std::printf("levels: %s\n", measured.c_str());
    // Also logged, so -v shows the levels in a real run.
    log("Levels: " + measured);
  }
  // Built from the settings after alignment, so a --sync auto delay and drift are part of the
  // recipe.
  const TMergeRecipe recipe = BuildMergeRecipe(settings, *streams, ProgramFolderOrHere());
  // Only the probe tells how many audio tracks the output has.
  if (const std::string problem = TrackLabelProblem(settings, recipe.AudioTracks.size()); !problem.empty())
    return UsageError(problem);
  // Said plainly here; the engine would only report that its filters fail to open.
  if (const std::string problem = LogoProblem(settings, recipe); !problem.empty()) {
    std::fprintf(stderr, "quorvane merge: %s\n", problem.c_str());
    return kExitFailed;
  }
  if (arguments.DryRun) {
    PrintDryRun(recipe, output);
    return kExitOk;
  }
  // From here a stop signal stops the job instead of ending the process.
  TMainLoop loop;
  // The folders made for the output go again when the job leaves no file in them.
  TOutputFolders folders;
  // Failed names the one folder that could not be made.
  if (const std::string problem = folders.Make(output); !problem.empty()) {
    std::fprintf(stderr, "quorvane merge: cannot create the folder %s: %s\n", folders.Failed().c_str(), problem.c_str());
    return kExitFailed;
  }
  // Drops the success line, because the log treats every "***" line as a failure: it would print
  // it even without -v and keep it in failure.
  const TMergeLog quiet = [&log](const std::string& line) {
    if (line != "***Can do convert.") log(line);
  };
  log("Streams: " + PlanText(recipe.Plan));
  LogTracks(recipe, log);
  TMergeTaskState task;
  AddMergeTask(encoder, video, audio, output, recipe, quiet, task);

  const bool terminal = platform::StderrIsTerminal();
  const auto started = std::chrono::steady_clock::now();
  // Runs for each progress report. The time left is added only when a percentage above zero is
  // known. A CurrentSize of 2,097,152 bytes shows as "size=2048kB".
  encoder.SetOnProgress([&](TFFEncoder&, const TProgressInfo& info) {
    const auto percent = ProgressPercent(info.CurrentDuration, info.TotalDuration);
    std::string line = Format("frame=%d size=%lldkB", info.FrameNumber, static_cast<long long>(info.CurrentSize / 1024));
    if (percent && *percent > 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      line += Format(" %3d%% left=%.0fs", *percent, SecondsLeft(elapsed, *percent));
    }
    ShowProgress(terminal, line);
  });
  TTerminateInfo taskEnd;
  // A non-negative TaskIndex reports the end of this job's task and is kept for the checks below.
  // A negative one marks the end of the encoder's whole run and lets the loop return.
  encoder.SetOnTerminate([&](TFFEncoder&, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) taskEnd = info;
    if (info.TaskIndex < 0) loop.Finish();
  });
  encoder.Start(1);
  // On a stop signal the loop asks the encoder to stop, and stopped tells whether that happened;
  // Stop(true) follows in every case.
  const bool stopped = loop.Run([&] { encoder.Stop(false); });
  encoder.Stop(true);
  if (terminal) std::fprintf(stderr, "\r\033[K");
  // The job deletes a file it could not finish.
  std::error_code ec;
  const bool kept = std::filesystem::exists(output, ec);
  if (!kept) folders.Forget();
  // An exception before Opened means a file failed to open. It is reported in the job log's "***"
  // form, which is printed even without -v.
  if (taskEnd.Exception && !task.Opened) {
    // Said as the window's job log says it.
    log("");
    log("***" + taskEnd.ExceptionMsg);
    log("");
    return kExitFailed;
  }
  if (taskEnd.Exception) {
    std::fprintf(stderr, "quorvane merge: %s\nquorvane merge: %s\n", taskEnd.ExceptionMsg.c_str(),
                 KeptText(output).c_str());
    return kExitFailed;
  }
  // A run that was stopped, or whose task never reported finishing, exits with kExitInterrupted
  // and says whether a partial file remains.
  if (stopped || !taskEnd.Finished) {
    if (kept) {
      std::fprintf(stderr, "quorvane merge: stopped; %s\n", KeptText(output).c_str());
    } else {
      std::fprintf(stderr, "quorvane merge: stopped before anything was written; no output file was kept\n");
    }
    return kExitInterrupted;
  }
  if (!taskEnd.Warning.empty()) {
    // An input ended early: the file is whole, but shorter than promised.
    std::istringstream lines(taskEnd.Warning);
    // Each line of the warning is printed separately with the command's prefix.
    for (std::string line; std::getline(lines, line);) std::fprintf(stderr, "quorvane merge: %s\n", line.c_str());
    std::fprintf(stderr, "quorvane merge: %s holds what was read\n", output.c_str());
    return kExitFailed;
  }
  // On success the output path is the only line on stdout, for scripts to pick up.
  std::printf("%s\n", output.c_str());
  return kExitOk;
}

}  // namespace qv::cli
