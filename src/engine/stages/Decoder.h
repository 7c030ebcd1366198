// The decoder of one input stream: packets in, frames out with their times
// on the job's time line. It owns the decoder context and the stream clock the
// frames set; what it needs of the stream is copied at set-up (TakeStream),
// so it never reads the reader's AVStream while it runs. Hooks and the
// frames' way on (filter graphs, encoders, subtitle encoding) belong to its
// output, given at set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/FFUtils.h"
#include "engine/FunctionRef.h"
#include "runtime/AvHandles.h"
#include "runtime/FormatConverter.h"

namespace qv {

struct TDecoder;

// Where a decoder's frames go. Called on the decoder's thread.
class TDecoderOutput {
 public:
  // A decoded picture, before it goes on: the input hooks may paint on it.
  virtual void Picture(TDecoder& /*dec*/, AVFrame* /*picture*/) {}
  // Whether Sound wants the samples (they are then made writable first).
  virtual bool HasSoundHook() const { return false; }
  // Decoded sound, interleaved (changes go back into the frame).
  virtual void Sound(TDecoder& /*dec*/, std::uint8_t* /*samples*/, int /*size*/, int /*rate*/, int /*channels*/,
                     AVSampleFormat /*fmt*/) {}
  // A decoded frame at time (microseconds, the stream clock) lasting duration.
  virtual void Frame(TDecoder& dec, AVFrame* frame, std::int64_t time, std::int64_t duration, int quality) = 0;
  // A decoded subtitle of a packet with this pts (stream time base).
  virtual void Subtitle(TDecoder& /*dec*/, const AVSubtitle& /*sub*/, std::int64_t /*pts*/) {}
  // A drained video decoder with nothing left: the outputs give up what they hold.
  virtual void End(TDecoder& /*dec*/, std::int64_t /*time*/) {}
  // A failure that ends the job; does not return.
  [[noreturn]] virtual void Fail(const std::string& text) = 0;

 protected:
  ~TDecoderOutput() = default;
};

struct TDecoder {
  // What decoding needs of the stream, and its position in the job; with
  // the settings that shape the frames (-sameq, -vol).
  void TakeStream(const AVStream* st, int index, TDecoderOutput* output, bool sameQuant, int volume);
  // Where the frames go from now on (a job's run gives its own for its length).
  void SetOutput(TDecoderOutput* output) { FOutput = output; }

  // pkt whole into the decoder, each frame out to the output. nullptr drains
  // it; with end, a video decoder then ends its outputs. 0, or the decoder's
  // error.
  int Decode(const AVPacket* pkt, bool end);

  int Index() const { return FIndex; }
  // The converter the input video hook paints through, this decoder's own.
  TFormatConverter& HookConverter();

  // Streams carry parameters, not codec contexts: the decoder context is ours.
  AvCodecContext dec_ctx;
  AvFrame decoded_frame;
  // The stream clock, microseconds on the job's time line: pts is where the
  // packet or frame in hand starts, next_pts where the next is expected.
  std::int64_t next_pts = 0;
  std::int64_t pts = 0;
  int frame_number = 0;
  // The stream as set-up saw it: the reader's thread goes on changing it.
  int st_index = 0;
  AVMediaType st_type = AVMEDIA_TYPE_UNKNOWN;
  AVRational st_time_base{0, 1};
  AVRational st_avg_frame_rate{0, 0};
  AVRational st_r_frame_rate{0, 0};
  AVRational st_sample_aspect_ratio{0, 1};
  std::int64_t st_start_time = kNoPts;

 private:
  // The one send/receive loop: each frame to use, with the clock at the frame.
  int DecodeFrames(const AVPacket* pkt, bool& got_output, TFunctionRef<void(AVFrame*)> use);
  int DecodeVideo(const AVPacket* pkt, bool end, bool& got_output);
  int DecodeAudio(const AVPacket* pkt, bool& got_output);
  int DecodeSubtitle(const AVPacket* pkt, bool& got_output);
  void SoundHook(AVFrame* frame);
  void ScaleVolume(AVFrame* frame);

  TDecoderOutput* FOutput = nullptr;
  int FIndex = -1;
  bool FSameQuant = false;
  int FVolume = 256;
  std::unique_ptr<TFormatConverter> FHookConverter;  // made on first use: few jobs hook pictures
};

}  // namespace qv
