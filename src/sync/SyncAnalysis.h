// Automatic sync: where a separately recorded sound lies against a video's
// own sound, how fast its clock drifts, and how sure the match is.
//
// The search: band envelopes of both sounds (10 ms steps) are matched by a
// whitened cross-correlation (GCC-PHAT) over every offset that leaves enough
// common sound; windows along the overlap are then matched on the samples
// around that offset, each to a fraction of a sample, and a line through
// them gives the offset and the drift. A weak or ambiguous match is refused
// with the reason in English; it is never a wrong offset.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "sync/MonoSound.h"

namespace qv::sync {

struct TSyncOptions {
  int SampleRate = 8000;         // the analysis rate
  int VideoStream = -1;          // the video file's sound stream; -1: its first
  int AudioStream = -1;          // the audio file's; -1: its first
  double MinConfidence = 0.5;    // below it the match is refused
  double MinDriftPpm = 10;       // a smaller drift is left alone
  double MinOverlapSeconds = 5;  // common sound a match needs
  // Polled now and then, also from the decoding threads at once (so it must
  // be thread-safe): true stops the analysis.
  TStopPoll Stopped;
  // 0..1, on the calling thread.
  std::function<void(double)> OnProgress;
};

// Why a result was not accepted, for front ends that word it themselves.
enum class TSyncRefusal {
  None,            // accepted
  Stopped,
  Unreadable,      // a file or the libraries failed (Reason holds their words)
  VideoNoSound,    // the video has no sound track
  AudioNoSound,    // the audio file has no sound track
  TooShort,        // less common sound than a match needs
  VideoSilent,
  AudioSilent,
  LittleInCommon,  // no region where the sounds match
  NotBothAudible,  // no point along the overlap with sound in both
  NoClearMatch,    // unrelated sounds
  Ambiguous,       // another offset fits almost as well (AmbiguousOffset)
  DoesNotHold,     // the points along the recording disagree
  Weak,            // confidence below the minimum
};

struct TSyncResult {
  bool Accepted = false;
  TSyncRefusal Refusal = TSyncRefusal::None;
  std::string Reason;  // why not accepted, in English; empty when accepted
  bool Stopped = false;
  // Seconds from the start of the video's timeline to the recording's first
  // sample, as --delay applies it: positive, the recording starts later;
  // negative, its beginning is skipped. When refused, the best candidate,
  // never to be applied.
  double Offset = 0;
  // The correction to apply: video time = Offset + (1 + DriftPpm / 1e6) x
  // recording time. 0 when the drift is below MinDriftPpm or not measured well.
  double DriftPpm = 0;
  double MeasuredDriftPpm = 0;  // the fit's slope, applied or not
  double Confidence = 0;        // 0..1
  // The evidence behind Confidence.
  double PeakToNoise = 0;      // best coarse peak / noise floor of the correlation
  double PeakRatio = 0;        // next-best peak (outside the main lobe) / best, 0..1
  double AmbiguousOffset = 0;  // where that next-best peak lies (seconds, like Offset)
  int Windows = 0;             // windows along the overlap with sound in both
  int WindowsAgreeing = 0;     // of them, on the fitted line within 1 ms
  double ResidualMs = 0;       // RMS distance of the agreeing windows from the line
  double OverlapSeconds = 0;
  double DecodeSeconds = 0;
  double AnalysisSeconds = 0;
};

// The offset of `recording` against `reference`, both mono at sampleRate and
// both starting at 0 (Offset is then recording sample 0's time in the
// reference). Pure: no library but the FFT's; the options' file streams are ignored.
TSyncResult AnalyzeSamples(std::span<const float> reference, std::span<const float> recording, int sampleRate,
                           const TSyncOptions& options);

// Decodes both files' sounds (at once, on two threads) and analyses them.
// Needs avcodec, avformat, avutil and swresample loaded; pins them while it runs.
// Never throws for bad input: the reason comes back in the result.
TSyncResult AnalyzeSync(const std::string& videoFile, const std::string& audioFile, const TSyncOptions& options);

}  // namespace qv::sync
