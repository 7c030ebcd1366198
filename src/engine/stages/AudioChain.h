// An encoded audio stream's chain: the resampler (format, rate, channels,
// -map_channel, -async compensation) or the -af graph, keeping the output in
// step with the input clock (silence for gaps, cuts for overlaps), the FIFO
// that cuts encoder frames, and the encoder.
#pragma once

#include "engine/FilterGraphs.h"
#include "engine/stages/Chain.h"

namespace qv {

class TAudioChain final : public TEncoderChain {
 public:
  void Push(const AVFrame* frame, std::int64_t time, int quality) override;
  void Drain() override;
  double EncodedSeconds() const override;
  // Sound a graph gave, at position (in the encoder's samples from the
  // output's start; kNoPts: where the last ended) into the FIFO and encoded.
  void QueueFiltered(AVFrame* frame, std::int64_t position);

  // Set up before the run.
  int audio_resample = 0;
  AVSampleFormat resample_sample_fmt{};
  int resample_channels = 0;
  int resample_sample_rate = 0;
  AvAudioFifo fifo;
  TAudioGraph agraph;  // -af; none when the stream has no filters
  // Where the next sample handed to the encoder goes, in samples.
  std::int64_t next_sample = 0;

 private:
  void Resample(const AVFrame* frame, std::int64_t time);
  void Filter(const AVFrame* frame, std::int64_t time);
  // The -af graph's source ended: what it holds, up to the drain limit.
  void EndGraph();
  void EncodeFifo();

  // The first samples line up with the clock whatever the gap.
  bool FAudioStart = true;
  AvSwrContext FSwr;
  AvMem<std::uint8_t> FAudioBuf;  // converted samples
  unsigned FAudioBufSize = 0;
  AvMem<std::uint8_t> FAudioPad;  // input with the silence put in front
};

}  // namespace qv
