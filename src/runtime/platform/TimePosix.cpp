/*
 * Uses the reentrant localtime_r and reads the zone offset from its tm_gmtoff field.
 */
#include "runtime/platform/Time.h"

namespace qv::platform {

bool LocalTime(std::time_t at, std::tm& local) { return ::localtime_r(&at, &local) != nullptr; }

long UtcOffsetSeconds(std::time_t at) {
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace qv::platform
