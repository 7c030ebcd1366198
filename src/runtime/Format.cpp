/*
 * Formats printf-style text into a std::string: FormatV first tries a 512-byte stack buffer and,
 * for longer output, formats again into a string of the exact length.
 */
#include "runtime/Format.h"

#include <cstdio>
#include <vector>

namespace qv {

std::string FormatV(const char* fmt, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // Passing size()+1 lets vsnprintf write its terminator into the string's own trailing null.
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = FormatV(fmt, args);
  va_end(args);
  return out;
}

}  // namespace qv
