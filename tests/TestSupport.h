// Shared helpers of the test binaries.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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

// A media fixture made by tests/fixtures/make_fixtures.sh, e.g. "video_audio.mp4".
inline std::string MediaFile(const std::string& name) { return TestDataDir() + "/media/" + name; }

// Output of a shell command (stdout only).
inline std::string Capture(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), &pclose);
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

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
#endif

}  // namespace qv::test
