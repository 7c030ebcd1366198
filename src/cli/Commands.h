// The subcommands of the quorvane program. Each takes the arguments after its
// name and returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace qv::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the command ran, some input could not be handled
inline constexpr int kExitUsage = 2;   // wrong command line
inline constexpr int kExitInterrupted = 130;  // stopped by the user (Ctrl-C)

int RunProbe(const std::vector<std::string>& args);
int RunConvert(const std::vector<std::string>& args);

// "quorvane 0.1": the program and its version.
std::string VersionLine();

// The "qvdll" folder beside the executable.
std::string LibraryFolder();

}  // namespace qv::cli
