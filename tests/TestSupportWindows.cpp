// Linked into every Windows test binary.
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "runtime/platform/Files.h"

namespace qv::test {

// Reads the current separator first, so the caller can put it back. An empty return means nothing
// was changed: either the read failed, or the write failed before anything was set.
std::wstring SetUserDecimalSeparator(const std::wstring& sep) {
  wchar_t old[8] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, old, 8) == 0) return {};
  if (!SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, sep.c_str())) return {};
  return old;
}

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its pointer through
// the cast &text, and LocalFree releases it. System messages end in a line break, which the loop
// below trims.
std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? platform::Utf8(std::wstring(text, n)) : "";
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// GetModuleHandleW takes no reference, so asking changes nothing. The path is made absolute first,
// and a result that fills the buffer counts as truncated and answers false.
bool LibraryLoaded(const std::string& path) {
  const std::wstring wide = platform::Utf16(path);
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
  return n > 0 && n < MAX_PATH * 4 && GetModuleHandleW(full) != nullptr;
}

std::vector<std::string> LoadedLibraryFiles() {
  std::vector<HMODULE> modules(1024);
  DWORD bytes = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                          &bytes))
    return {};
  // bytes is the size the full list would need. When more than 1024 modules are loaded, only the
  // first 1024 fit and are listed.
  modules.resize(std::min<std::size_t>(modules.size(), bytes / sizeof(HMODULE)));
  std::vector<std::string> files;
  for (HMODULE m : modules) {
    wchar_t name[MAX_PATH * 4];
    // A name that fills the buffer may be cut short, so it is skipped rather than listed wrongly.
    const DWORD n = GetModuleFileNameW(m, name, MAX_PATH * 4);
    if (n > 0 && n < MAX_PATH * 4) files.push_back(platform::Utf8(std::wstring(name, n)));
  }
  return files;
}

namespace {

// A command line as a POSIX shell reads it: the words, with the redirections
// and leading NAME=value assignments taken out.
struct TShellCommand {
  std::vector<std::string> Words;
  std::map<std::string, std::string> Env;
  std::optional<std::string> In, Out, Err;
  bool ErrToOut = false;
};

// For example, "A=1 exec ffmpeg -i 'a b' >out 2>&1" gives Env {A: 1}, Words {ffmpeg, -i, a b}, Out
// "out" and ErrToOut.
TShellCommand ParseShellCommand(const std::string& cmd) {
  TShellCommand c;
  // While set, the next word is a file name, so it is not checked for a redirection itself.
  std::optional<std::string>* target = nullptr;  // the redirection the next word names
  std::size_t i = 0;
  const std::size_t n = cmd.size();
  while (i < n) {
    if (cmd[i] == ' ' || cmd[i] == '\t' || cmd[i] == '\n') {
      ++i;
      continue;
    }
    if (!target) {
      if (cmd.compare(i, 4, "2>&1") == 0) {
        c.ErrToOut = true;
        i += 4;
        continue;
      }
      if (cmd.compare(i, 2, "2>") == 0) {
        target = &c.Err;
        i += 2;
        continue;
      }
      if (cmd[i] == '>' || cmd[i] == '<') {
        target = cmd[i] == '>' ? &c.Out : &c.In;
        ++i;
        continue;
      }
    }
    std::string word;
    bool quoted = false;
    // A word also ends at an unquoted > or <, so "x>f" is the word x followed by a redirection to
    // f. Quoted text is consumed by the inner loops.
    while (i < n && cmd[i] != ' ' && cmd[i] != '\t' && cmd[i] != '\n' && !(cmd[i] == '>' || cmd[i] == '<')) {
      const char ch = cmd[i++];
      if (ch == '\'') {
        quoted = true;
        while (i < n && cmd[i] != '\'') word += cmd[i++];
        ++i;
      } else if (ch == '"') {
        quoted = true;
        while (i < n && cmd[i] != '"') {
          if (cmd[i] == '\\' && i + 1 < n && std::string("\"\\$`").find(cmd[i + 1]) != std::string::npos) ++i;
          word += cmd[i++];
        }
        ++i;
      } else if (ch == '\\' && i < n) {
        word += cmd[i++];
      } else {
        word += ch;
      }
    }
    if (target) {
      *target = word == "/dev/null" ? "NUL" : word;
      target = nullptr;
    } else if (const std::size_t eq = word.find('=');
               !quoted && c.Words.empty() && eq != std::string::npos && eq > 0) {
      c.Env[word.substr(0, eq)] = word.substr(eq + 1);
    } else if (!(c.Words.empty() && word == "exec")) {
      c.Words.push_back(word);
    }
  }
  return c;
}

// One argument as the C run-time's command-line parser reads it back.
std::wstring QuotedArgument(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are doubled only before a quote. For a\"b the result is "a\\\"b".
    out.append(ch == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += ch;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// This process's environment with the assignments applied, as CreateProcessW takes it.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& assignments) {
  // The map lets an assignment replace an inherited value, and writes the names in sorted order.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // The search starts at 1 so names that begin with '=' keep that character.
      const std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\\" entries start with '='
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : assignments) vars[platform::Utf16(name)] = platform::Utf16(value);
  std::wstring block;
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  // Every entry ends in a NUL, and one more NUL ends the block.
  return block + L'\0';
}

// Owns one handle and closes it once. Both INVALID_HANDLE_VALUE, which CreateFileW fails with, and
// nullptr, which DuplicateHandle leaves, count as no handle.
class THandle {
 public:
  THandle(HANDLE h = INVALID_HANDLE_VALUE) : FHandle(h) {}
  ~THandle() {
    if (valid()) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool valid() const { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }
  HANDLE get() const { return FHandle; }

 private:
  HANDLE FHandle;
};

// An inheritable handle on a file (NUL included) for a redirection.
HANDLE OpenRedirect(const std::string& path, bool write) {
  // The TRUE makes the handle inheritable, so the child gets it when CreateProcessW inherits
  // handles.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(platform::Utf16(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  // The pipe end and the standard handles are not inheritable themselves; a failed copy stays
  // nullptr.
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// Starts the command with its standard output on `out` unless it redirects it;
// the process's handle, nullptr when it did not start.
HANDLE StartShellCommand(const TShellCommand& c, HANDLE out) {
  if (c.Words.empty()) return nullptr;
  std::wstring line;
  for (const std::string& w : c.Words) line += (line.empty() ? L"" : L" ") + QuotedArgument(platform::Utf16(w));
  THandle childOut(c.Out ? OpenRedirect(*c.Out, true) : InheritableCopy(out));
  // Standard input is NUL unless redirected, so the child never reads the test's own input.
  THandle childIn(OpenRedirect(c.In.value_or("NUL"), false));
  // With 2>&1, errors follow the child's standard output wherever it goes, a >FILE included.
  THandle childErr(c.Err ? OpenRedirect(*c.Err, true)
                         : InheritableCopy(c.ErrToOut ? childOut.get() : GetStdHandle(STD_ERROR_HANDLE)));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn.get();
  si.hStdOutput = childOut.get();
  si.hStdError = childErr.get();
  PROCESS_INFORMATION pi{};
  // A wide block needs CREATE_UNICODE_ENVIRONMENT. The string must live until CreateProcessW
  // returns.
  std::wstring env = EnvironmentBlock(c.Env);
  // The child inherits its own copies, so the THandles close the parent's copies when this
  // function returns.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                      &si, &pi)) {
    std::fprintf(stderr, "cannot start %s: %s\n", c.Words[0].c_str(), SystemErrorText(GetLastError()).c_str());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Windows programs write text with \r\n line ends; ffmpeg's standard output is
// the media it writes, in binary.
bool WritesText(const TShellCommand& c) {
  // Only the file name counts, compared in lower case. With no separator, npos + 1 is 0 and the
  // whole word is used.
  std::string name = c.Words[0].substr(c.Words[0].find_last_of("/\\") + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return name != "ffmpeg" && name != "ffmpeg.exe";
}

}  // namespace

TShellRun ShellRun(const std::string& cmd) {
  TShellRun result;
  const TShellCommand c = ParseShellCommand(cmd);
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (c.Words.empty() || !CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return result;
  THandle pipeRead(readEnd);
  HANDLE child = nullptr;
  {
    THandle pipeWrite(writeEnd);
    child = StartShellCommand(c, pipeWrite.get());
  }  // the child holds the only write end now: the read below ends with it
  if (!child) return result;
  THandle process(child);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(pipeRead.get(), buf, sizeof buf, &got, nullptr) && got > 0) result.Out.append(buf, got);
  // The wait comes after the read so a child that fills the pipe is never left blocked.
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  // When the exit code cannot be read, ExitCode stays -1.
  if (GetExitCodeProcess(process.get(), &code)) result.ExitCode = static_cast<int>(code);
  // ffmpeg's binary output is left as it is.
  if (WritesText(c)) result.Out = TextFromProgram(std::move(result.Out));
  return result;
}

std::intptr_t ShellSpawn(const std::string& cmd) {
  const TShellCommand c = ParseShellCommand(cmd);
  THandle nul(OpenRedirect("NUL", true));
  // The child has its own copy of NUL, so this one closes on return.
  HANDLE child = StartShellCommand(c, nul.get());
  // The process handle is the id. ShellWait takes it over and closes it, so each id can be waited
  // on once.
  return child ? reinterpret_cast<std::intptr_t>(child) : -1;
}

std::optional<int> ShellWait(std::intptr_t id, std::chrono::milliseconds limit) {
  if (id == -1) return std::nullopt;
  THandle process(reinterpret_cast<HANDLE>(id));
  // On a timeout or a failed wait, the process is ended with code 1 and awaited, so it is gone
  // before the return.
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return static_cast<int>(code);
}

std::string ProgramFolder() {
  wchar_t name[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH * 4);
  // A name that fills the buffer may be truncated, so it yields an empty path. A path with no
  // separator is returned whole.
  const std::wstring path(name, n < MAX_PATH * 4 ? n : 0);
  return platform::Utf8(path.substr(0, path.find_last_of(L"\\/")));
}

}  // namespace qv::test
