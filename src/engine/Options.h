// The engine's option language as free routines, shared with the probing
// component: the tokenizer and the library option handler. They keep no
// state: a failure's text goes to the caller.
#pragma once

#include <string>
#include <vector>

#include "engine/FFUtils.h"

namespace qv {

// Cuts an option string into tokens. Blanks (space, tab) separate tokens
// outside double quotes; quotes delimit and are dropped; 2n backslashes before
// a quote give n backslashes and a delimiting quote, 2n+1 give n backslashes
// and a literal quote; other backslashes stand for themselves. A pair of
// quotes alone is an empty token.
std::vector<std::string> TokenizeOptions(const std::string& text);

// The library option handler: a codec option goes into codec_opts (under the
// name as written, stream specifier included), a container option into
// format_opts, a scaler option onto sws_opts at once. Flags-type values are
// appended to an earlier value. Returns 0 when any of the three knew the name;
// else "Unrecognized option \"%s\"" in error (logged) and
// AVERROR_OPTION_NOT_FOUND; a scaler value the scaler refuses gives
// "Error setting option \"%s\"" and the library's code. error is left as it
// was on success.
int SetDefaultOption(TFFOptions& holders, const std::string& opt, const std::string& arg, std::string& error);

// One line of an option message to the library log, with no context object.
void LogOptionMessage(int level, const std::string& msg);

}  // namespace qv
