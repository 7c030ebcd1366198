// printf-style formatting into std::string, for the system's message formats.
#pragma once

#include <cstdarg>
#include <string>

namespace qv {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

}  // namespace qv
