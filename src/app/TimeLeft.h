// The time a merge still needs, from its progress. The picture is what costs:
// where the music outlasts the video, the output's tail is sound alone and
// goes many times faster, so the picture part and the tail are timed apart.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class TTimeLeft {
 public:
  // A job starts at `now` (seconds on any steady clock); its picture ends
  // at pictureEndUs in the output (0 or less: not known, the whole output).
  void Start(double now, std::int64_t pictureEndUs);
  // Seconds left after doneUs of totalUs are written; negative when not known yet.
  double Update(double now, std::int64_t doneUs, std::int64_t totalUs);

 private:
  double FStarted = 0;
  std::int64_t FPictureEndUs = 0;
  // Where the sound-only tail was first seen, for its own pace.
  double FTailStarted = -1;
  std::int64_t FTailStartUs = 0;
};

// "剩余 0:15", "剩余 1:02:03".
std::string TimeLeftLabel(double seconds);

}  // namespace qv
