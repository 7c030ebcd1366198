/*
 * POSIX console helpers: arguments are copied unchanged after argv[0], console preparation does
 * nothing, and the terminal test asks isatty about stderr.
 */
#include <unistd.h>

#include "runtime/platform/Console.h"

namespace qv::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void PrepareConsole() {}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qv::platform
