// The facts of a probed file as a JSON object, for scripts.
#pragma once

#include <string>

#include "probe/CustomDecoder.h"

namespace qv::cli {

// decoder must hold an open file.
std::string ProbeJson(TCustomDecoder& decoder);
// {"file": ..., "error": ...} for a file that could not be opened.
std::string ProbeErrorJson(const std::string& file, const std::string& error);
std::string JsonString(const std::string& s);

}  // namespace qv::cli
