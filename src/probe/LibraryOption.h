// The library option handler over a set of option holders: one named option
// goes to the codec options, the format options and/or the scaler holder,
// whichever of the libraries' option classes knows it.
#pragma once

#include <string>

#include "engine/FFUtils.h"

namespace qv {

// 0 when a class knows the name; otherwise the library's option-not-found code
// (or the scaler's error code) with the reason in errorText, also logged.
int SetLibraryOption(TFFOptions& opts, const std::string& name, const std::string& arg, std::string& errorText);

}  // namespace qv
