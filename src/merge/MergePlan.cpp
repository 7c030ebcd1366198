/*
 * Decides, for each stream of a merge, whether it is copied as it is, encoded or dropped, and
 * gives the reason, from the settings, the probed streams and a callback that says whether the
 * chosen container takes a codec as a copy. PlanMerge runs the picture through an ordered chain of
 * checks in which the first one that needs new pixels wins. It then plans the audio file, the
 * video's own sound and each extra track through the shared SoundPlan and PlanExtra helpers.
 * ReasonText, ReasonTextZh and PlanText only turn a finished TMergePlan into words for the log and
 * the window.
 */
#include "merge/MergePlan.h"

#include "merge/MusicChain.h"
#include "merge/MergeMix.h"

namespace qv {
namespace {

using enum TStreamReason;

// The braces fill Copy, Dropped and Reason in that order; Fit stays cfNo unless CopiedIfItFits
// sets it.
TStreamPlan Encoded(TStreamReason why) { return {false, false, why}; }
TStreamPlan Copied(TStreamReason why = srCopied) { return {true, false, why}; }
TStreamPlan Dropped(TStreamReason why) { return {false, true, why}; }

// A copy as the container takes it, or the track encoded.
TStreamPlan CopiedIfItFits(TCopyFit fit) {
  // A container that refuses the codec forces an encode, reported as srCodec.
  if (fit == TCopyFit::cfNo) return Encoded(srCodec);
  TStreamPlan p = Copied(fit == TCopyFit::cfExperimental ? srCopiedExperimental : srCopied);
  // Fit is kept because cfYes and cfStartCodes both report srCopied, and only Fit tells them
  // apart.
  p.Fit = fit;
  return p;
}

// A sound track: encoded unless lossless, and then unless the volume changes
// (every track), else copied as the container takes it.
TStreamPlan SoundPlan(const TMergeSettings& settings, TCopyFit fit) {
  // The checks run in order, so a lossy quality reads srQuality even when the volume also changes;
  // any ComboBox4 above 0 encodes.
  if (settings.ComboBox2 != kLosslessQuality) return Encoded(srQuality);
  if (settings.ComboBox4 > 0) return Encoded(srVolume);
  return CopiedIfItFits(fit);
}

// Only MP4 and MOV keep a display rotation with this library generation.
bool KeepsDisplayRotation(int container) { return container == 1 || container == 4; }
// ASF, AVI and WMV hold no subtitles.
bool HoldsSubtitles(int container) { return container == 1 || container == 4 || container == 5; }

// Plans one extra track: dropped when extras are not kept, a subtitle by what the container holds,
// and any other track as sound.
TExtraPlan PlanExtra(const TMergeSettings& settings, const TExtraTrack& track, const TCodecFits& fits) {
  const int container = settings.ComboBox1;
  // Without a callback every codec counts as not fitting, so sound is encoded and subtitles fall
  // to the text or picture branches.
  const TCopyFit fit = fits ? fits(container, track.Codec) : TCopyFit::cfNo;
  TExtraPlan p;
  // A reference to the base part, so assigning a whole TStreamPlan replaces Copy, Dropped, Reason
  // and Fit but leaves Index, Subtitle and Into alone.
  TStreamPlan& plan = p;
  if (!settings.KeepExtraTracks) {
    plan = Dropped(srDroppedByChoice);
  } else if (track.Subtitle) {
    // Subtitles are copied whenever they fit, whatever the quality: nothing in them changes.
    if (!HoldsSubtitles(container)) {
      plan = Dropped(srNoSubtitles);
    } else if (fit != TCopyFit::cfNo) {
      plan = CopiedIfItFits(fit);
    } else if (track.TextSubtitle) {
      plan = Encoded(srSubtitleText);
      // Container 5 takes srt; the other subtitle-holding containers, 1 and 4, take mov_text.
      p.Into = container == 5 ? "srt" : "mov_text";
    } else {
      // Picture subtitles that cannot be copied are dropped, because only text subtitles are
      // converted.
      plan = Dropped(srPictureSubtitles);
    }
  } else {
    plan = SoundPlan(settings, fit);
    // Extra sound tracks skip the drift and mix checks of the audio file; only a loudness target
    // turns their copy into an encode.
    if (plan.Copy && settings.LoudnessLufs != 0) plan = Encoded(srLoudness);
  }
  // The track's number and kind are carried so that PlanText can label it, as in "sound 0:2".
  p.Index = track.Index;
  p.Subtitle = track.Subtitle;
  return p;
}

// Maps ComboBox5 to a clockwise turn: 1 gives 90, 2 gives 270, and every other value gives 0; the
// flips 3 and 4 are handled in PlanMerge.
int UserTurn(int rotation) { return rotation == 1 ? 90 : rotation == 2 ? 270 : 0; }

}  // namespace

TMergePlan PlanMerge(const TMergeSettings& settings, const TMergeStreams& streams, const TCodecFits& fits) {
  TMergePlan plan;
  const bool lossless = settings.ComboBox2 == kLosslessQuality;
  // Asks the callback about the chosen container, ComboBox1; without a callback each codec reads
  // as cfNo.
  auto fit = [&](int codec) { return fits ? fits(settings.ComboBox1, codec) : TCopyFit::cfNo; };
  const int turn = UserTurn(settings.ComboBox5);
  // The picture checks run in this order, and the first one met gives the reason, so a logo under
  // a lossy quality still reads srQuality; only when none applies is the picture copied.
  if (!lossless) {
    plan.Picture = Encoded(srQuality);
  } else if (settings.ComboBox6 > 0) {
    plan.Picture = Encoded(srLogo);
  } else if (settings.LosslessSize) {
    plan.Picture = Encoded(srFrameSize);
  } else if (settings.ComboBox5 == 3 || settings.ComboBox5 == 4) {
    plan.Picture = Encoded(srFlip);
  } else if ((turn != 0 || streams.VTurn % 360 != 0) && !KeepsDisplayRotation(settings.ComboBox1)) {
    // A copy would come out sideways: the engine turns an encoded picture upright.
    plan.Picture = Encoded(srNoDisplayTurn);
  } else if (settings.Deinterlace == TDeinterlace::diOn) {
    plan.Picture = Encoded(srDeinterlace);
  } else if (fit(streams.VCodec) == TCopyFit::cfNo) {
    plan.Picture = Encoded(srCodec);
  } else {
    plan.Picture = CopiedIfItFits(fit(streams.VCodec));
    // Only a user turn rewrites the display rotation; a source rotation alone, in a container that
    // keeps one, is copied with DisplayTurn left at -1.
    if (turn != 0) {
      plan.Picture.Reason = srCopiedTurned;
      // The user turn adds to the source's: a source at 90 turned by 270 gives (90 + 270) % 360 =
      // 0, upright.
      plan.DisplayTurn = (streams.VTurn + turn) % 360;
    }
  }
  // "auto" never forces an encode: a copy keeps the fields and their order,
  // which players deinterlace themselves.
  if (plan.Picture.Reason == srCopied && streams.VInterlaced) plan.Picture.Reason = srCopiedInterlaced;
  // Deinterlacing applies only to an encoded picture, either when forced on or when auto meets an
  // interlaced source; with diOn the checks above have already made the picture encoded.
  plan.Deinterlace = !plan.Picture.Copy && (settings.Deinterlace == TDeinterlace::diOn ||
                                            (settings.Deinterlace == TDeinterlace::diAuto && streams.VInterlaced));

  // Each later check replaces the plan only while it is still a copy, so the first reason met
  // stands: quality or volume from SoundPlan, then drift, a fade or loop seam, a mix, and last
  // loudness.
  plan.Audio = SoundPlan(settings, fit(streams.ACodec));
  if (plan.Audio.Copy && settings.AudioDriftPpm != 0) plan.Audio = Encoded(srDrift);
  if (const auto why = MusicReason(settings, streams); plan.Audio.Copy && why) plan.Audio = Encoded(*why);
  if (plan.Audio.Copy && MixesSound(settings, streams)) plan.Audio = Encoded(srMix);
  if (plan.Audio.Copy && settings.LoudnessLufs != 0) plan.Audio = Encoded(srLoudness);
  // The mix text is taken whatever the audio plan is; PlanText appends it only when it is not
  // empty.
  plan.Mix = MixText(settings, streams);

  // A negative VA means the video has no sound stream, and this outranks the user's choice to keep
  // it.
  if (streams.VA < 0) {
    plan.OwnAudio = Dropped(srNoSound);
  } else if (!settings.KeepOwnSound) {
    plan.OwnAudio = Dropped(srDroppedByChoice);
  } else {
    plan.OwnAudio = SoundPlan(settings, fit(streams.VACodec));
    if (plan.OwnAudio.Copy && settings.LoudnessLufs != 0) plan.OwnAudio = Encoded(srLoudness);
  }
  // One plan per extra track, in the order of streams.Extras.
  for (const TExtraTrack& track : streams.Extras) plan.Extras.push_back(PlanExtra(settings, track, fits));
  return plan;
}

// The English words for each reason, used by PlanText.
std::string ReasonText(TStreamReason reason) {
  switch (reason) {
    case srCopied: return "nothing asks for new pixels or samples";
    case srCopiedTurned: return "its rotation stored as a display rotation";
    case srQuality: return "the quality setting re-encodes";
    case srLogo: return "a logo needs new pixels";
    case srFrameSize: return "a frame size needs new pixels";
    case srFlip: return "a flip needs new pixels";
    case srNoDisplayTurn: return "the container cannot store a display rotation";
    case srCodec: return "the container cannot hold its codec";
    case srVolume: return "a volume change needs new samples";
    case srNoSound: return "the video has no sound";
    case srDroppedByChoice: return "dropped as chosen";
    case srDeinterlace: return "deinterlacing needs new pixels";
    case srCopiedInterlaced: return "interlaced, kept as it is for the player to deinterlace";
    case srCopiedExperimental: return "written with the muxer's experimental flag, which it needs for this codec";
    case srNoSubtitles: return "the container cannot hold subtitles";
    case srSubtitleText: return "the container takes its subtitles in another text format";
    case srPictureSubtitles: return "the container cannot hold these picture subtitles";
    case srDrift: return "a clock drift correction needs new samples";
    case srFade: return "a fade needs new samples";
    case srLoopSeam: return "the crossfade at the loop's seams needs new samples";
    case srMix: return "mixing the own sound and the music needs new samples";
    case srLoudness: return "a loudness target needs new samples";
  }
  // Reached only by a value outside the enum, which gives an empty text.
  return {};
}

// The window's words for each reason, covering the same cases as ReasonText.
std::string ReasonTextZh(TStreamReason reason) {
  switch (reason) {
    case srCopied: return "无需改动，直接复制";
    case srCopiedTurned: return "直接复制，旋转写为显示方向";
    case srQuality: return "所选画质需要重新编码";
    case srLogo: return "添加 Logo 需要重新编码";
    case srFrameSize: return "改变尺寸需要重新编码";
    case srFlip: return "翻转需要重新编码";
    case srNoDisplayTurn: return "该格式不能保存显示方向，旋转需要重新编码";
    case srCodec: return "该格式不能容纳原编码";
    case srVolume: return "调整音量需要重新编码";
    case srNoSound: return "视频没有声音";
    case srDroppedByChoice: return "按选择不保留";
    case srDeinterlace: return "去隔行需要重新编码";
    case srCopiedInterlaced: return "隔行扫描，原样复制，由播放器去隔行";
    case srCopiedExperimental: return "直接复制，按该格式的实验性方式写入";
    case srNoSubtitles: return "该格式不能容纳字幕";
    case srSubtitleText: return "该格式的字幕需转换为另一种文字格式";
    case srPictureSubtitles: return "该格式不能容纳图像字幕";
    case srDrift: return "校正时钟漂移需要重新编码";
    case srFade: return "音乐淡入淡出需要重新编码";
    case srLoopSeam: return "循环衔接处的交叉淡化需要重新编码";
    case srMix: return "混合原声和音乐需要重新编码";
    case srLoudness: return "调整响度需要重新编码";
  }
  return {};
}

// Joins the picture, the audio file, the own sound, each extra track and the mix with "; ", as in
// "picture: encoded (a logo needs new pixels), deinterlaced; audio file: copied (...)".
std::string PlanText(const TMergePlan& plan) {
  auto one = [](const std::string& name, const TStreamPlan& p, const std::string& into = {}) {
    // Dropped is tested before Copy, so a dropped stream reads "none" whatever its Copy flag.
    const std::string what = p.Dropped ? "none" : p.Copy ? "copied" : "encoded";
    return name + ": " + what + (into.empty() ? "" : " as " + into) + " (" + ReasonText(p.Reason) + ")";
  };
  std::string text = one("picture", plan.Picture);
  // Deinterlace is set only for an encoded picture, so "deinterlaced" only ever follows an encoded
  // picture.
  if (plan.Deinterlace) text += ", deinterlaced";
  text += "; " + one("audio file", plan.Audio) + "; " + one("own sound", plan.OwnAudio);
  for (const TExtraPlan& p : plan.Extras)
    text += "; " + one((p.Subtitle ? "subtitles 0:" : "sound 0:") + std::to_string(p.Index), p, p.Into);
  if (!plan.Mix.empty()) text += "; " + plan.Mix;
  return text;
}

}  // namespace qv
