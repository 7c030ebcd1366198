// Shared helpers of the test binaries.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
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

}  // namespace qv::test
