#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "runtime/platform/Console.h"
#include "runtime/platform/Files.h"

namespace qv::platform {

std::vector<std::string> Utf8Arguments(int, char**) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return out;
}

void PrepareConsole() {
  // Text goes out as UTF-8 bytes; the console shows them as such only with
  // its output code page set so. Pipes and files get the bytes unchanged.
  SetConsoleOutputCP(CP_UTF8);
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace qv::platform
