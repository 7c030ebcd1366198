#include "app/TimeLeft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv {

void TTimeLeft::Start(double now, std::int64_t pictureEndUs) {
  *this = TTimeLeft();
  FStarted = now;
  FPictureEndUs = pictureEndUs;
}

double TTimeLeft::Update(double now, std::int64_t doneUs, std::int64_t totalUs) {
  if (totalUs <= 0 || doneUs <= 0) return -1;
  doneUs = std::min(doneUs, totalUs);
  const std::int64_t pictureEnd = FPictureEndUs > 0 ? std::min(FPictureEndUs, totalUs) : totalUs;
  if (doneUs < pictureEnd) {
    // The tail is not timed before it starts: it is small beside the picture.
    const double perUs = (now - FStarted) / static_cast<double>(doneUs);
    return perUs * static_cast<double>(pictureEnd - doneUs);
  }
  if (doneUs >= totalUs) return 0;
  if (FTailStarted < 0) {
    FTailStarted = now;
    FTailStartUs = doneUs;
    return -1;
  }
  if (doneUs <= FTailStartUs) return -1;
  const double perUs = (now - FTailStarted) / static_cast<double>(doneUs - FTailStartUs);
  return perUs * static_cast<double>(totalUs - doneUs);
}

std::string TimeLeftLabel(double seconds) {
  const long long s = std::llround(std::max(0.0, seconds));
  char buf[48];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "剩余 %lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "剩余 %lld:%02lld", s / 60, s % 60);
  return buf;
}

}  // namespace qv
