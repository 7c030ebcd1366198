#include <locale>
#include <stdexcept>

#include "runtime/platform/Locale.h"

namespace qv::platform {

char UserDecimalSeparator() noexcept {
  // The environment's locale (LC_ALL, LC_NUMERIC, LANG) is the user's setting here.
  try {
    return std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
  } catch (const std::exception&) {
    return '.';  // the environment names a locale that is not installed
  }
}

}  // namespace qv::platform
