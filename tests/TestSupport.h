// Shared helpers of the test binaries.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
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

// A media fixture made by tests/fixtures/make_fixtures.sh, e.g. "video_audio.mp4".
inline std::string MediaFile(const std::string& name) { return TestDataDir() + "/media/" + name; }

}  // namespace qv::test
