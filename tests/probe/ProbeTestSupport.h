// Helpers of the probing tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "probe/CustomDecoder.h"

namespace qv::test {

// Splits a text into lines at CR LF (or LF); a final line break ends the last line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// A fresh folder for files a test writes.
inline std::string ScratchDir(const std::string& name) {
  const std::string dir = TestDataDir() + "/scratch/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs a shell command line; stdout and stderr captured separately.
inline ProcessResult RunProcess(const std::string& cmd, const std::string& scratch) {
  ProcessResult r;
  const std::string errFile = scratch + "/stderr.txt";
  TShellRun run = ShellRun(cmd + " 2>'" + errFile + "'");
  r.ExitCode = run.ExitCode;
  r.Out = std::move(run.Out);
  r.Err = TextFromProgram(ReadFileBytes(errFile));
  return r;
}

}  // namespace qv::test
