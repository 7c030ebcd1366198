// What a merge does with each stream: copied as it is, encoded (and why), or
// dropped. Only the lossless quality copies; the others encode everything.
// Pure: whether a container can hold a codec is asked through a callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "merge/MergeOptions.h"

namespace qv {

enum class TStreamReason {
  srCopied,           // nothing asks for new pixels or samples
  srCopiedTurned,     // copied, the rotation stored as its display rotation
  srQuality,          // the quality setting re-encodes
  srLogo,             // a logo needs new pixels
  srFrameSize,        // a frame size needs new pixels
  srFlip,             // a flip needs new pixels
  srNoDisplayTurn,    // the container cannot store a display rotation
  srCodec,            // the container cannot hold the codec
  srVolume,           // a volume change needs new samples
  srNoSound,          // the video has no sound (dropped)
  srDroppedByChoice,  // the user dropped it
  srDeinterlace,      // deinterlacing was asked for and needs new pixels
  srCopiedInterlaced, // copied with its fields; the player deinterlaces
  srCopiedExperimental,  // copied with the muxer's experimental flag
  srNoSubtitles,      // the container cannot hold subtitles (dropped)
  srSubtitleText,     // the container takes another text subtitle format
  srPictureSubtitles,  // picture subtitles cannot be turned into text (dropped)
  srDrift,            // a clock drift correction needs new samples
  srFade,             // a fade needs new samples
  srLoopSeam,         // the crossfade at a loop's seam needs new samples
  srMix,              // mixing the own sound and the music needs new samples
  srLoudness,         // a loudness target needs new samples
};

// What a container's muxer does with a codec copied into it.
enum class TCopyFit {
  cfNo,            // refused, or written in a way players cannot read
  cfYes,
  cfExperimental,  // only with the muxer's experimental flag
  cfStartCodes,    // H.264 that must be rewritten to start codes (a lossless filter)
};

struct TStreamPlan {
  bool Copy = false;
  bool Dropped = false;
  TStreamReason Reason = TStreamReason::srQuality;
  TCopyFit Fit = TCopyFit::cfNo;  // when copied: how
};

// One of the video's other tracks (TMergeStreams::Extras).
struct TExtraPlan : TStreamPlan {
  int Index = 0;  // in the video file
  bool Subtitle = false;
  std::string Into;  // the subtitle encoder when converted
};

struct TMergePlan {
  TStreamPlan Picture, Audio, OwnAudio;
  // With the picture copied: the clockwise turn to write as its display
  // rotation, or -1 to keep the source's.
  int DisplayTurn = -1;
  // The encoded picture is deinterlaced (the setting, and the source's fields).
  bool Deinterlace = false;
  // One per TMergeStreams::Extras, in its order.
  std::vector<TExtraPlan> Extras;
  // "mix: ..." (MixText), said with the streams; empty without a mix.
  std::string Mix;
};

// Whether and how the container of list index `container` can hold codec
// `codecId` (an AVCodecID value) as a copy.
using TCodecFits = std::function<TCopyFit(int container, int codecId)>;

// Decides per stream. Without `fits` nothing is copied.
TMergePlan PlanMerge(const TMergeSettings& settings, const TMergeStreams& streams, const TCodecFits& fits);

// "a logo needs new pixels", and the window's words for it.
std::string ReasonText(TStreamReason reason);
std::string ReasonTextZh(TStreamReason reason);
// "picture: copied; audio file: encoded (a volume change needs new samples); own sound: copied",
// then each of the video's other tracks ("; sound 0:2: copied (...)", "; subtitles 0:3: ...").
std::string PlanText(const TMergePlan& plan);

}  // namespace qv
