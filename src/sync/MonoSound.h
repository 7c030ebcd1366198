// One audio stream of a file decoded to mono float samples at a chosen rate,
// for measuring, never for playing.
//
// Thread: any thread, with the libraries loaded (and pinned by the caller);
// two decodings may run at once. The callbacks run on the decoding thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv::sync {

struct TMonoSound {
  std::vector<float> Samples;
  int SampleRate = 0;
  double Start = 0;  // seconds of the first sample on the file's timeline
  int StreamIndex = -1;
  bool NoAudio = false;  // the file has no (such) audio stream
  bool Stopped = false;
  std::string Error;  // empty: decoded
  bool Ok() const { return Error.empty(); }
};

// Polled between packets and while the demuxer waits for data: true stops.
using TStopPoll = std::function<bool()>;
// A stop poll that keeps its answer once it said stop; as the opaque of a
// demuxer's interrupt callback (StopInterrupt) it also ends a waiting read.
struct TStopState {
  const TStopPoll* Poll;
  bool Stopped = false;
  bool Check();
};
int StopInterrupt(void* opaque) noexcept;
// The fraction of the stream decoded, 0..1, now and then.
using TFractionEvent = std::function<void(double)>;

// Decodes stream `streamIndex` of `file` (-1: its first audio stream). A
// decoding error inside the stream is skipped; what cannot be opened or has
// no such stream comes back as Error, and so does a stop.
TMonoSound DecodeMonoSound(const std::string& file, int streamIndex, int sampleRate, const TStopPoll& stopped,
                           const TFractionEvent& progress);

}  // namespace qv::sync
