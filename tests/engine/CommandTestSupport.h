// Running the quorvane program as a process: started through the shell with
// its output in files, waited for with a bound.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "EngineTestSupport.h"

namespace qv::test {

struct TRun {
  int exitCode = -1;
  std::string out, err;
};

// One shell word, whatever the text holds.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command line that starts `program command args` (args already quoted
// for the shell) with stdout and stderr in stdout.txt and stderr.txt in dir.
inline std::string SpawnedCommandLine(const TTempDir& dir, const std::string& program, const std::string& command,
                                      const std::string& args) {
  // The leak checker would report what third-party libraries keep at exit;
  // our own leaks are checked in process by the other tests.
  return "ASAN_OPTIONS=detect_leaks=0 exec " + ShellQuote(program) + " " + command + " " + args + " </dev/null >" +
         ShellQuote(dir / "stdout.txt") + " 2>" + ShellQuote(dir / "stderr.txt");
}

// What a spawned command that ended left: its exit code and its output.
inline TRun SpawnedResult(const TTempDir& dir, int exitCode) {
  return {exitCode, TextFromProgram(ReadFileText(dir / "stdout.txt")),
          TextFromProgram(ReadFileText(dir / "stderr.txt"))};
}

#ifdef _WIN32
inline pid_t SpawnCommand(const TTempDir& dir, const std::string& program, const std::string& command,
                          const std::string& args) {
  return static_cast<pid_t>(ShellSpawn(SpawnedCommandLine(dir, program, command, args)));
}
inline TRun WaitCommand(const TTempDir& dir, pid_t pid, std::chrono::seconds limit) {
  const std::optional<int> code = ShellWait(pid, limit);
  if (!code) {
    ADD_FAILURE() << "quorvane did not end";
    return {};
  }
  return SpawnedResult(dir, *code);
}
inline void Interrupt(pid_t) { ADD_FAILURE() << "no POSIX signals"; }
#else
inline pid_t SpawnCommand(const TTempDir& dir, const std::string& program, const std::string& command,
                          const std::string& args) {
  const std::string cmd = SpawnedCommandLine(dir, program, command, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Bounded wait; a process that does not end is killed and fails the test.
inline TRun WaitCommand(const TTempDir& dir, pid_t pid, std::chrono::seconds limit) {
  TRun r;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "quorvane did not end";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return SpawnedResult(dir, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// As Ctrl-C in a terminal does.
inline void Interrupt(pid_t pid) { ::kill(pid, SIGINT); }
#endif

// Runs `quorvane merge` in a folder of the test's own, where it also makes its
// fixtures with the ffmpeg program.
class TMergeProcessTest : public ::testing::Test {
 protected:
  TRun Merge(const std::string& args) {
    return WaitCommand(dir, SpawnCommand(dir, QV_QUORVANE_PATH, "merge", args), std::chrono::seconds(120));
  }
  static std::string Q(const std::string& s) { return ShellQuote(s); }
  // Makes `name` in the test's folder from ffmpeg arguments.
  std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir / name;
    Capture("ffmpeg -nostdin -v error -y " + args + " " + Q(path) + " 2>&1");
    EXPECT_TRUE(std::filesystem::exists(path)) << "fixture " << name;
    return path;
  }

  TTempDir dir;
};

}  // namespace qv::test
