// An encoded video stream's chain: its filter graph (buffer source to
// buffersink in the encoder's pixel format), frame-rate sync by duplicating
// and dropping pictures (-vsync), forced key frames, the output and post
// hooks (with a converter of its own) and the encoder.
#pragma once

#include <optional>
#include <string>

#include "engine/stages/Chain.h"
#include "runtime/FormatConverter.h"

namespace qv {

// What the chain's filter graph is made from, at set-up.
struct TVideoGraphSpec {
  const AVCodecContext* dec = nullptr;  // the decoder's: the source's size and format
  AVRational stream_sar{0, 1};          // the input stream's; none: the decoder's
  bool deinterlace = false;
  int turn = 0;  // clockwise, to show the pictures upright
  std::int64_t sws_flags = 0;
  std::optional<std::string> filters;  // -vf
  float frame_aspect_ratio = 0;        // -aspect; 0: what the graph gives
};

class TVideoChain final : public TEncoderChain {
 public:
  void Push(const AVFrame* frame, std::int64_t time, int quality) override;
  void EndSource(std::int64_t time) override;
  void Drain() override;
  double EncodedSeconds() const override;
  // One picture of the output at time (microseconds): duplicated or dropped
  // to keep the output's rate in step, then encoded.
  void Encode(const AVFrame* picture, float quality, std::int64_t time);

  // Makes the graph: buffer source, deinterlace, upright turn, scale to the
  // encoder's size, the user's chain, buffersink in the encoder's pixel
  // format; the encoder takes the size and aspect the graph gives. 0 or the
  // library's error.
  int configure_video_graph(const TVideoGraphSpec& spec);

  // Built at set-up.
  AvFilterGraph graph;
  AVFilterContext* input_video_filter = nullptr;   // borrowed from graph
  AVFilterContext* output_video_filter = nullptr;  // borrowed from graph

 protected:
  void WriteStats(int frameSize) override;

 private:
  // Pulls every picture the graph has ready and encodes it; fallbackTime
  // for pictures the graph leaves without a time.
  void Reap(int decodedQuality, std::int64_t fallbackTime);

  AvFrame FPicref;
  // Where the next picture goes, in the encoder's time base.
  std::int64_t FSyncOpts = 0;
  std::size_t FForcedKfIndex = 0;
  // The output hooks' and the preview's picture as a bitmap.
  TFormatConverter FConverter;
};

}  // namespace qv
