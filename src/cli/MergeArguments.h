// The command line of `quorvane merge`: one table of options drives the
// parsing, the checks of each value and the help text. Pure: nothing is
// opened or loaded here.
#pragma once

#include <string>
#include <vector>

#include "merge/MergeOptions.h"

namespace qv::cli {

struct TMergePair {
  std::string Video, Audio;
};

struct TMergeArguments {
  // Every pair to merge, from the command line and then the list file; with
  // more than one, -o names the folder the outputs go to.
  std::vector<TMergePair> Pairs;
  std::string ListFile;
  int Jobs = 1;  // pairs merged at the same time
  std::string Output;  // as given; empty for the default folder and name
  TMergeSettings Settings;
  bool ContainerGiven = false;
  bool DryRun = false, Verbose = false, Overwrite = false;
  bool Copy = false, DropOwnSound = false;
  bool NoExtraTracks = false;
  // --sync auto: the delay (and a drift) found by analysing each pair's sounds.
  bool SyncAuto = false, DelayGiven = false;
  // --mix, --duck / --no-duck, and whether --music-level was given.
  bool Mix = false, Duck = false, NoDuck = false, MusicLevelGiven = false;
  bool Help = false, Version = false;  // asked for; nothing else was checked
  // Said on the error stream before the job: values that have no effect, and
  // the output's name when the merge writes another extension than given.
  std::vector<std::string> Notes;
};

// Reads the arguments after "merge". Empty when they make a job (or ask for
// help or the version), else the one thing that is wrong, in English.
std::string ParseMergeArguments(const std::vector<std::string>& args, TMergeArguments& result);

// The output file's path: the default folder and name without -o, that name
// in -o's folder when -o names a folder (an existing one, or ending in "/"),
// else -o with the container's extension when it has another. Call after a successful
// parse; a replaced or added extension adds a note.
std::string MergeOutput(TMergeArguments& arguments);
// The output of one pair of several: in -o's folder (else the default
// folder), named after the two inputs, with the container's extension.
std::string BatchOutput(const TMergeArguments& arguments, const TMergePair& pair);

// "usage: quorvane merge VIDEO AUDIO [options]" and a pointer to --help.
std::string MergeUsage();
// Every option and what each of its values does.
std::string MergeHelp();

}  // namespace qv::cli
