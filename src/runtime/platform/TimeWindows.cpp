#include "runtime/platform/Time.h"

namespace qv::platform {

bool LocalTime(std::time_t at, std::tm& local) { return localtime_s(&local, &at) == 0; }

long UtcOffsetSeconds(std::time_t at) {
  // No tm_gmtoff here: the same moment as local and as UTC wall time, both
  // read back as if local, differ by the offset (daylight saving included).
  std::tm local{}, utc{};
  if (localtime_s(&local, &at) != 0 || gmtime_s(&utc, &at) != 0) return 0;
  utc.tm_isdst = local.tm_isdst;
  return static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

}  // namespace qv::platform
