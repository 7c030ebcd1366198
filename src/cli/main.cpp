// quorvane: the command-line host of the media components.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/MergeCommand.h"
#include "runtime/platform/Console.h"

namespace {

// One subcommand: its name, its line in the usage text and the function that runs it with the
// arguments after the name.
struct Command {
  const char* Name;
  const char* Summary;
  int (*Run)(const std::vector<std::string>& args);
};

// The same table drives the usage list and the dispatch below, so a command added here is both
// listed and reachable.
const Command kCommands[] = {
    {"merge", "merge VIDEO AUDIO [options]   merge a video with a separate audio file (--help: options)", qv::cli::RunMerge},
    {"probe", "probe [--json] FILE...   describe media files", qv::cli::RunProbe},
    {"convert", "convert [options] -i INPUT... [options] OUTPUT   convert or remux (--help: options)", qv::cli::RunConvert},
};

void Usage(std::FILE* out) {
  std::fprintf(out, "usage: quorvane COMMAND [ARGS]\ncommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %s\n", c.Summary);
  std::fprintf(out, "  --version   print the program's version\n");
}

}  // namespace

std::string qv::cli::VersionLine() { return std::string("quorvane ") + QV_VERSION; }

int main(int argc, char** argv) {
  qv::platform::PrepareConsole();
  const std::vector<std::string> args = qv::platform::Utf8Arguments(argc, argv);
  if (args.empty()) {
    Usage(stderr);
    return qv::cli::kExitUsage;
  }
  const std::string& name = args[0];
  // Help that was asked for goes to stdout with success; a missing or unknown command gets the
  // usage on stderr and kExitUsage.
  if (name == "-h" || name == "--help" || name == "help") {
    Usage(stdout);
    return qv::cli::kExitOk;
  }
  if (name == "--version") {
    std::printf("%s\n", qv::cli::VersionLine().c_str());
    return qv::cli::kExitOk;
  }
  for (const Command& c : kCommands)
    if (name == c.Name) return c.Run(std::vector<std::string>(args.begin() + 1, args.end()));
  std::fprintf(stderr, "quorvane: unknown command \"%s\"\n", name.c_str());
  Usage(stderr);
  return qv::cli::kExitUsage;
}
