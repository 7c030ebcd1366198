// The console: arguments and output in UTF-8, and whether a stream is a terminal.
#pragma once

#include <string>
#include <vector>

namespace qv::platform {

// The program's arguments after the program name, UTF-8. Windows hands main()
// its arguments in the ANSI code page, so they are taken from the system.
std::vector<std::string> Utf8Arguments(int argc, char** argv);
// Makes UTF-8 text written to stdout and stderr show as such.
void PrepareConsole();
// Whether stderr is an interactive terminal (progress lines then redraw in place).
bool StderrIsTerminal();

}  // namespace qv::platform
