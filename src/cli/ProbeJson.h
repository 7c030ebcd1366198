// The facts of a probed file as a JSON object, for scripts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "probe/CustomDecoder.h"

namespace qv::cli {

// Keys keep the order in which they are set, so the text reads like the
// file information text: file facts first, then chapters, programs, streams.
using TJson = nlohmann::ordered_json;

// decoder must hold an open file.
TJson ProbeJson(TCustomDecoder& decoder);
// {"file": ..., "error": ...} for a file that could not be opened.
TJson ProbeErrorJson(const std::string& file, const std::string& error);
// One line of JSON. Texts from files and tags are not always UTF-8: bytes
// that are not are written as U+FFFD, so the text is valid JSON whatever the
// file holds.
std::string JsonText(const TJson& json);

}  // namespace qv::cli
