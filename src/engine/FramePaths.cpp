// The frame paths' entry points: decoding, the video filter graph and
// encoding of pictures and sound. Set-up, the loop and dispatch call these;
// the video and the audio path fill them in. Until then a job that must
// re-encode opens its decoders and encoders and then ends with a clear
// message at its first decoded packet, never with made-up output.
#include "engine/FFmpeg.h"

namespace qv {

int TCustomFFmpeg::configure_video_graph(TOutputStream& ost) {
  (void)ost;  // the graph is built by the video path
  return 0;
}

int TCustomFFmpeg::decode_video(int ist_index, const AVPacket* pkt, std::int64_t& pkt_pts, std::int64_t& pkt_dts,
                                bool& got_output) {
  (void)pkt_pts;
  (void)pkt_dts;
  got_output = false;
  if (pkt == nullptr) return 0;  // nothing was sent, nothing to drain
  const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  FatalErrorFmt("Video re-encoding is not available in this build (input stream #%d:%d)", ist.file_index,
                ist.st->index);
}

int TCustomFFmpeg::decode_audio(int ist_index, const AVPacket* pkt, bool& got_output) {
  got_output = false;
  if (pkt == nullptr) return 0;
  const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  FatalErrorFmt("Audio re-encoding is not available in this build (input stream #%d:%d)", ist.file_index,
                ist.st->index);
}

}  // namespace qv
