// quorvane merge: the merge window's job from a command line.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "merge/MergeJob.h"

namespace qv::cli {

int RunMerge(const std::vector<std::string>& args);

struct TMergeArguments;
// Several pairs: each merged as a task of its own, --jobs at a time.
int RunMergeBatch(TMergeArguments& arguments);

// Shared by one merge and a batch of them.
// What a task of AddMergeTask did, set on its thread; must outlive the run.
struct TMergeTaskState {
  std::atomic<bool> Started{false};  // it began opening its files
  std::atomic<bool> Opened{false};   // every file is open
};
// BuildMergeTask's task with the same files, options and log lines, but
// opened only as it starts, on its own thread: a stop ends a stalled open, and
// a batch holds the files of its running pairs only. A failed open fails the
// task with the text of its "***" line (without the stars).
void AddMergeTask(TFFEncoder& encoder, const std::string& video, const std::string& audio, const std::string& output,
                  const TMergeRecipe& recipe, const TMergeLog& log, TMergeTaskState& state);
// Why output may not be written (an input itself, or an existing file
// without -y), with the exit code for it; empty when it may.
std::string OutputRefusal(const std::string& output, const std::string& video, const std::string& audio,
                          bool overwrite, int& exitCode);
// "the logo X is missing" when the settings ask for a logo that is not there.
std::string LogoProblem(const TMergeSettings& settings, const TMergeRecipe& recipe);
// --dry-run: the audio input's options, the output's, its path, the plan.
void PrintDryRun(const TMergeRecipe& recipe, const std::string& output);
// "Tracks: ..." (the audio tracks' titles and languages) and, when the audio
// file's sound is faded or looped, "Music: ...".
void LogTracks(const TMergeRecipe& recipe, const TMergeLog& log);
// --sync auto: the pair analysed and, when the match is accepted, its delay
// and drift put in settings. Empty then; else why the pair is not merged,
// with the advice to give --delay. The result's line goes to `said`.
std::string AlignPair(const std::string& video, const std::string& audio, const TMergeStreams& streams,
                      TMergeSettings& settings, std::string& said);
// --mix or --loudness: the pair's sounds measured and the gains put in
// streams.Levels. Empty then; else why the pair is not merged. The levels'
// line goes to `said`.
std::string MeasurePair(const std::string& video, const std::string& audio, const TMergeSettings& settings,
                        TMergeStreams& streams, std::string& said);
// "OUT holds what was done so far", or "no output file was kept".
std::string KeptText(const std::string& output);
// A progress line: rewritten in place on a terminal, a line each in a log.
void ShowProgress(bool terminal, const std::string& line);
// Where the shipped logo is looked for from.
std::string ProgramFolderOrHere();

}  // namespace qv::cli
