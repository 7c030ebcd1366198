#include <windows.h>

#include "runtime/platform/Locale.h"

namespace qv::platform {

char UserDecimalSeparator() noexcept {
  // The C++ library here knows only the "C" locale: the regional settings say it.
  wchar_t sep[8] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, sep, 8) != 2) return '.';  // one character and the end
  return sep[0] > 0 && sep[0] < 0x80 ? static_cast<char>(sep[0]) : '.';
}

}  // namespace qv::platform
