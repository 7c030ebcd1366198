/*
 * Extrapolates the seconds left from the pace so far. Up to the picture's end the pace is timed
 * from Start; past it, a separate pace is timed from the first update seen in the sound-only tail.
 * Start resets all state before each job.
 */
#include "app/TimeLeft.h"

#include <algorithm>

#include "merge/MergeTexts.h"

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
    // Example: 10 s elapsed for 2,000,000 us done, with the picture ending at 8,000,000 us, gives
    // 30 s left.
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

std::string TimeLeftLabel(double seconds) { return "剩余 " + ClockText(seconds); }

}  // namespace qv
