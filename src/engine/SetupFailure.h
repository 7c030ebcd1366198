// How a set-up step failed, for the engine's set-up and the stages' own.
#pragma once

#include <string>

namespace qv {

// The library code (0: it did not fail) and what went wrong (may be empty:
// the code says it).
struct TSetupFailure {
  int code = 0;
  std::string text;
};

}  // namespace qv
