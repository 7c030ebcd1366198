// The engine's option language as free routines, shared with the probing
// component: the tokenizer, the process-wide text of the last option failure
// and the library option handler.
#pragma once

#include <string>
#include <vector>

#include "engine/FFUtils.h"

namespace qv {

// The message of the last option failure. One text for the whole process,
// shared by every engine and the probing component; not locked (options are
// parsed on one thread at a time).
std::string& LastOptionError();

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
// else "Unrecognized option \"%s\"" in LastOptionError (logged) and
// AVERROR_OPTION_NOT_FOUND; a scaler value the scaler refuses gives
// "Error setting option \"%s\"" and the library's code.
int SetDefaultOption(TFFOptions& holders, const std::string& opt, const std::string& arg);

// One line of an option message to the library log, with no context object.
void LogOptionMessage(int level, const std::string& msg);

}  // namespace qv
