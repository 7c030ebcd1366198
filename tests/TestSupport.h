// Shared helpers of the test binaries.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/FFLoad.h"

namespace qv::test {

// Binds every media library from the system's search path, as a component would.
inline ::testing::AssertionResult LoadSystemLibraries() {
  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath("");
  if (loader.Load(kEncoderLibraries)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << loader.LastErrMsg();
}

// The build folder's test data (fixtures are made there once per build folder).
inline std::string TestDataDir() {
  const char* dir = std::getenv("QV_TEST_DATA");
  return dir ? dir : "testdata";
}

#ifdef _WIN32
// An empty value removes the variable there.
inline void SetEnv(const char* name, const char* value) { ::_putenv_s(name, value); }
inline void UnsetEnv(const char* name) { ::_putenv_s(name, ""); }
#else
inline void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
inline void UnsetEnv(const char* name) { ::unsetenv(name); }
#endif

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    SetEnv(name, value.c_str());
  }
  ~ScopedEnv() {
    if (FOld)
      SetEnv(FName, FOld->c_str());
    else
      UnsetEnv(FName);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

// std::latch on a mutex and a condition variable: the mingw-w64 GCC 12 library
// builds std::latch on an atomic wait that can miss its wake-up on Windows.
class Latch {
 public:
  explicit Latch(int count) : FCount(count) {}
  void count_down() {
    std::lock_guard lock(FLock);
    if (--FCount == 0) FZero.notify_all();
  }
  void wait() {
    std::unique_lock lock(FLock);
    FZero.wait(lock, [this] { return FCount <= 0; });
  }

 private:
  std::mutex FLock;  // guards FCount
  std::condition_variable FZero;
  int FCount;
};

// A locale with a decimal comma; scripts/setup.sh generates it.
inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

inline bool LocaleUsable(const char* name) {
  try {
    std::locale loc(name);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A path from UTF-8 text: a std::string alone is read in the ANSI code page on Windows.
inline std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Copies a file over whatever is at `to`. The Windows C++ library refuses
// overwrite_existing: without file ids it takes any two files for one.
inline void CopyFileOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::remove(to, ec);
  std::filesystem::copy_file(from, to);
}

// What opening a folder as a file fails with: Windows refuses the access.
#ifdef _WIN32
inline constexpr const char* kFolderOpenError = "Permission denied";
#else
inline constexpr const char* kFolderOpenError = "Is a directory";
#endif

// In TestSupport.cpp (Linux) and TestSupportWindows.cpp.
// Whether the library file at path is loaded in this process (takes no reference).
bool LibraryLoaded(const std::string& path);
// The files of every library mapped into this process, as the system names them.
std::vector<std::string> LoadedLibraryFiles();
// The folder of the running test program.
std::string ProgramFolder();

#ifdef _WIN32
// The system's text of an error code (GetLastError's).
std::string SystemErrorText(unsigned long code);
// Sets the user's decimal separator (a regional setting); returns the one it
// replaced, "" on failure.
std::wstring SetUserDecimalSeparator(const std::wstring& sep);
#endif

// The user's decimal separator is a comma for the life of the object: the
// environment's locale on Linux, the regional setting on Windows.
class TDecimalComma {
 public:
  TDecimalComma() {
#ifdef _WIN32
    FOld = SetUserDecimalSeparator(L",");
    FMade = !FOld.empty();
#else
    if (!LocaleUsable(kCommaLocale)) return;
    FEnv.emplace("LC_ALL", kCommaLocale);
    FMade = std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point() == ',';
#endif
  }
  ~TDecimalComma() {
#ifdef _WIN32
    if (FMade) SetUserDecimalSeparator(FOld);
#endif
  }
  TDecimalComma(const TDecimalComma&) = delete;
  TDecimalComma& operator=(const TDecimalComma&) = delete;
  bool Made() const { return FMade; }
  // Why not, when it could not be made.
  static std::string Why() {
#ifdef _WIN32
    return "the regional settings refused a decimal comma";
#else
    return std::string(kCommaLocale) + " missing: run scripts/setup.sh";
#endif
  }

 private:
  bool FMade = false;
#ifdef _WIN32
  std::wstring FOld;
#else
  std::optional<ScopedEnv> FEnv;
#endif
};

// A media fixture made by tests/fixtures/make_fixtures.sh, e.g. "video_audio.mp4".
inline std::string MediaFile(const std::string& name) { return TestDataDir() + "/media/" + name; }

// Skips the rest of a test on Windows with the reason (one of the kinds
// below); does nothing elsewhere.
#ifdef _WIN32
#define QV_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define QV_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
inline constexpr const char* kMakesFifo = "makes a FIFO";
inline constexpr const char* kNoConsole = "no console to send Ctrl-C to";
inline constexpr const char* kNonUtf8Arguments =
    "gives a program arguments that are no UTF-8, which a Windows command line cannot carry";
inline constexpr const char* kPosixZones =
    "sets the time zone by POSIX rules or zone names in TZ, which the Windows C run-time does not read";

// Ends the test process after `seconds` (0: no more), so that a hang fails
// one test process instead of holding the whole run.
inline void EndProcessAfter(unsigned seconds) {
#ifdef _WIN32
  (void)seconds;  // the Windows runner bounds each process itself
#else
  ::alarm(seconds);
#endif
}

// The file name ending of shared libraries and plug-ins.
#ifdef _WIN32
inline constexpr const char* kModuleSuffix = ".dll";
#else
inline constexpr const char* kModuleSuffix = ".so";
#endif

// What a command line run by ShellRun did.
struct TShellRun {
  int ExitCode = -1;  // -1: not started, or ended by a signal
  std::string Out;    // its standard output
};

#ifdef _WIN32
// Runs a command line written for a POSIX shell as a Windows process: words,
// quotes and escapes as the shell reads them, leading NAME=value assignments,
// the redirections 2>&1, 2>FILE, >FILE and <FILE (/dev/null is NUL); no pipes.
// The programs are Windows ones (ffmpeg.exe, ffprobe.exe found on PATH).
// In TestSupportWindows.cpp.
TShellRun ShellRun(const std::string& cmd);
// Starts such a command line without waiting (its standard output goes where
// it redirects it, else nowhere): an id for ShellWait, -1 when it did not start.
std::intptr_t ShellSpawn(const std::string& cmd);
// Its exit code once it ended; nothing when it did not end within limit (it
// is ended then) or never started.
std::optional<int> ShellWait(std::intptr_t id, std::chrono::milliseconds limit);
#else
inline TShellRun ShellRun(const std::string& cmd) {
  TShellRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  const int status = pclose(p);
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
#endif

// A program's text output with Linux line ends: Windows programs write \r\n.
inline std::string TextFromProgram(std::string text) {
#ifdef _WIN32
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
#else
  return text;
#endif
}

// Output of a shell command (stdout only).
inline std::string Capture(const std::string& cmd) { return ShellRun(cmd).Out; }

#ifndef _WIN32
// A named pipe at path for the life of the object. With a writer, a thread
// opens it for writing once a reader comes, writes bytes, and then keeps it
// open without writing more (a source that stalls); without one, nobody ever
// writes.
class TFifo {
 public:
  TFifo(const std::string& path, bool writer, std::string bytes = {}) : FPath(path) {
    ::unlink(path.c_str());
    FMade = ::mkfifo(path.c_str(), 0600) == 0;
    if (!FMade || !writer) return;
    std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away must not end the test
    FThread = std::thread([this, data = std::move(bytes)] {
      const int fd = ::open(FPath.c_str(), O_WRONLY);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      for (std::size_t off = 0; off < data.size() && !FRelease;) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n > 0)
          off += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN)
          break;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (!FRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(fd);
    });
  }
  ~TFifo() {
    FRelease = true;
    // A writer still waiting for its reader is let through.
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK);
    if (FThread.joinable()) FThread.join();
    if (fd >= 0) ::close(fd);
    ::unlink(FPath.c_str());
  }
  TFifo(const TFifo&) = delete;
  TFifo& operator=(const TFifo&) = delete;
  bool Made() const { return FMade; }

 private:
  std::string FPath;
  bool FMade = false;
  std::atomic<bool> FRelease{false};
  std::thread FThread;
};
#else
class TFifo {
 public:
  TFifo(const std::string& path, bool, std::string = {}) { ADD_FAILURE() << "no named pipes here: " << path; }
  bool Made() const { return false; }
};
#endif

}  // namespace qv::test
