// Local time and the zone, as the C library of each system offers them.
#pragma once

#include <ctime>

namespace qv::platform {

// Thread-safe localtime; false (local left as it was) when at cannot be shown.
bool LocalTime(std::time_t at, std::tm& local);
// The zone's distance from UTC at `at`, in seconds east (positive) or west.
long UtcOffsetSeconds(std::time_t at);

}  // namespace qv::platform
