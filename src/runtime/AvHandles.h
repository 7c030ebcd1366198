// One owner per FFmpeg object: a deleter per type that releases through the
// slots, a move-only handle alias for each, and the factories of the objects
// made everywhere (frames, packets).
#pragma once

#include <memory>
#include <new>

#include "runtime/AVCodecStubs.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/SwResampleStubs.h"
#include "runtime/SwScaleStubs.h"

namespace qv {

struct AvDeleter {
  void operator()(AVFrame* p) const noexcept { av::av_frame_free(&p); }
  void operator()(AVPacket* p) const noexcept { av::av_packet_free(&p); }
  // stats_in is the caller's (two-pass logs): the library leaves it alone.
  void operator()(AVCodecContext* p) const noexcept {
    av::av_freep(&p->stats_in);
    av::avcodec_free_context(&p);
  }
  void operator()(AVCodecParameters* p) const noexcept { av::avcodec_parameters_free(&p); }
  void operator()(AVDictionary* p) const noexcept { av::av_dict_free(&p); }
  void operator()(SwsContext* p) const noexcept { av::sws_freeContext(p); }
  void operator()(SwrContext* p) const noexcept { av::swr_free(&p); }
  void operator()(AVFilterGraph* p) const noexcept { av::avfilter_graph_free(&p); }
  void operator()(AVFilterInOut* p) const noexcept { av::avfilter_inout_free(&p); }
  void operator()(AVBSFContext* p) const noexcept { av::av_bsf_free(&p); }
  void operator()(AVAudioFifo* p) const noexcept { av::av_audio_fifo_free(p); }
  void operator()(AVSubtitle* p) const noexcept {
    av::avsubtitle_free(p);
    delete p;
  }
  void operator()(AVIOContext* p) const noexcept { av::avio_closep(&p); }
  void operator()(AVTXContext* p) const noexcept { av::av_tx_uninit(&p); }
  // A chapter not (yet) in a muxer's list.
  void operator()(AVChapter* p) const noexcept {
    av::av_dict_free(&p->metadata);
    av::av_free(p);
  }
};

// A demuxer context: closed with avformat_close_input.
struct AvInputDeleter {
  void operator()(AVFormatContext* p) const noexcept { av::avformat_close_input(&p); }
};
// A muxer context: its file closed (unless the muxer has none or the I/O is
// the caller's, AVFMT_FLAG_CUSTOM_IO), then freed.
struct AvOutputDeleter {
  void operator()(AVFormatContext* p) const noexcept {
    if (p->oformat && !(p->oformat->flags & AVFMT_NOFILE) && !(p->flags & AVFMT_FLAG_CUSTOM_IO))
      av::avio_closep(&p->pb);
    av::avformat_free_context(p);
  }
};
// Memory from av_malloc / av_strdup.
struct AvFreeDeleter {
  void operator()(void* p) const noexcept { av::av_free(p); }
};

using AvFrame = std::unique_ptr<AVFrame, AvDeleter>;
using AvPacket = std::unique_ptr<AVPacket, AvDeleter>;
using AvCodecContext = std::unique_ptr<AVCodecContext, AvDeleter>;
using AvCodecParameters = std::unique_ptr<AVCodecParameters, AvDeleter>;
using AvDictionary = std::unique_ptr<AVDictionary, AvDeleter>;
using AvSwsContext = std::unique_ptr<SwsContext, AvDeleter>;
using AvSwrContext = std::unique_ptr<SwrContext, AvDeleter>;
using AvFilterGraph = std::unique_ptr<AVFilterGraph, AvDeleter>;
using AvFilterInOut = std::unique_ptr<AVFilterInOut, AvDeleter>;
using AvBsfContext = std::unique_ptr<AVBSFContext, AvDeleter>;
using AvAudioFifo = std::unique_ptr<AVAudioFifo, AvDeleter>;
using AvSubtitle = std::unique_ptr<AVSubtitle, AvDeleter>;
// An I/O context opened by us (attachments, dumps); muxer and demuxer I/O
// belongs to their format contexts.
using AvIo = std::unique_ptr<AVIOContext, AvDeleter>;
using AvChapter = std::unique_ptr<AVChapter, AvDeleter>;
using AvTxContext = std::unique_ptr<AVTXContext, AvDeleter>;
using AvInputContext = std::unique_ptr<AVFormatContext, AvInputDeleter>;
using AvOutputContext = std::unique_ptr<AVFormatContext, AvOutputDeleter>;
template <class T>
using AvMem = std::unique_ptr<T, AvFreeDeleter>;
using AvString = AvMem<char>;

// A frame or packet that cannot be allocated means the process is out of memory.
inline AvFrame NewFrame() {
  AvFrame f(av::av_frame_alloc());
  if (!f) throw std::bad_alloc();
  return f;
}
inline AvPacket NewPacket() {
  AvPacket p(av::av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

// For APIs that fill a T** (av_dict_set, avformat_open_input): the handle's
// pointer goes out and comes back, ownership stays with the handle.
template <class T, class D>
class OutPtr {
 public:
  explicit OutPtr(std::unique_ptr<T, D>& h) : FHandle(h), FRaw(h.release()) {}
  ~OutPtr() { FHandle.reset(FRaw); }
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  operator T**() { return &FRaw; }

 private:
  std::unique_ptr<T, D>& FHandle;
  T* FRaw;
};
template <class T, class D>
OutPtr<T, D> Out(std::unique_ptr<T, D>& h) {
  return OutPtr<T, D>(h);
}

}  // namespace qv
