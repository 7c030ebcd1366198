// The muxer side of an output file: a stream's packets through its bitstream
// filters into the interleaved write, the end position each stream has
// reached, and the node that runs it under the scheduler.
#include "engine/stages/Muxer.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/Format.h"

namespace qv {

int TOutputFile::MuxPacket(TOutputStream& ost, AVPacket* pkt, TFunctionRef<void(const std::string&)> filterFailed) {
  int failure = 0;
  const auto write = [&](AVPacket* p) {
    if (failure < 0) return;
    const std::int64_t t = p->pts != kNoPts ? p->pts : p->dts;
    if (t != kNoPts) ost.end_pts = std::max<std::int64_t>(ost.end_pts, t + p->duration);
    failure = std::min(WritePacket(p), 0);
  };
  // Each filter may hold packets back or split them; what comes out of the
  // last one is written.
  const auto filterFrom = [&](auto& self, std::size_t level, AVPacket* p) -> void {
    if (level == ost.bitstream_filters.size()) {
      write(p);
      return;
    }
    AVBSFContext* bsf = ost.bitstream_filters[level].get();
    const auto report = [&](int err) {
      const AVCodecContext* enc = ost.coder->enc_ctx.get();
      const AVCodec* codec = enc != nullptr ? enc->codec : nullptr;
      filterFailed(ErrorText(Format("%s failed for stream %d, codec %s", bsf->filter->name, ost.index,
                                    codec != nullptr ? codec->name : "copy"),
                             err));
    };
    if (int err = av::av_bsf_send_packet(bsf, p); err < 0) {
      report(err);
      if (p != nullptr) self(self, level + 1, p);  // the packet goes on unchanged
      return;
    }
    AvPacket out = NewPacket();
    for (;;) {
      const int err = av::av_bsf_receive_packet(bsf, out.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
      if (err < 0) {
        report(err);
        break;
      }
      self(self, level + 1, out.get());
      av::av_packet_unref(out.get());
    }
  };
  if (pkt != nullptr) {
    filterFrom(filterFrom, 0, pkt);
    return failure;
  }
  // The end: each filter in turn gives up what it held back, which the later
  // ones still take before their own end.
  for (std::size_t level = 0; level < ost.bitstream_filters.size(); ++level) filterFrom(filterFrom, level, nullptr);
  return failure;
}

TSetupFailure TMuxedStream::init_bitstream_filters(AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  AVRational tb = st->time_base;
  for (AvBsfContext& bsf : bitstream_filters) {
    if (int err = av::avcodec_parameters_copy(bsf->par_in, par); err < 0)
      return {err, ErrorText("Error initializing bitstream filters", err)};
    bsf->time_base_in = tb;
    if (int err = av::av_bsf_init(bsf.get()); err < 0)
      return {err, ErrorText(Format("Error initializing bitstream filter %s", bsf->filter->name), err)};
    par = bsf->par_out;
    tb = bsf->time_base_out;
  }
  if (!bitstream_filters.empty()) {
    if (int err = av::avcodec_parameters_copy(st->codecpar, par); err < 0)
      return {err, ErrorText("Error initializing bitstream filters", err)};
    st->time_base = tb;
  }
  return {};
}

TMuxerNode::TMuxerNode(TOutputFile& file, std::vector<TOutputStream*> streams, TMuxerHooks hooks)
    : FFile(file),
      FStreams(std::move(streams)),
      FHooks(std::move(hooks)),
      FFinished(FStreams.size(), 0),
      FOpen(static_cast<int>(FStreams.size())) {
  if (FStreams.empty()) throw std::invalid_argument("TMuxerNode: a file without streams");
}

void TMuxerNode::Check(int err) {
  if (err >= 0) return;
  const std::string text = ErrorText("av_interleaved_write_frame()", err);
  if (FHooks.failed) FHooks.failed(text);
  throw std::runtime_error(text);
}

void TMuxerNode::Take(int stream, TStageItem& item) {
  if (item.kind != TStageItem::TKind::Packet || !item.packet) return;
  TOutputStream& ost = *FStreams.at(static_cast<std::size_t>(stream));
  // A copy past the file's -fs is not written: what was queued for it when
  // the limit was reached would otherwise follow it into the file.
  if (ost.stream_copy && FFile.SizeLimitReached()) return;
  const auto filterFailed = [this](const std::string& text) {
    if (FHooks.filterFailed) FHooks.filterFailed(text);
  };
  Check(FFile.MuxPacket(ost, item.packet.get(), filterFailed));
  if (FHooks.written) FHooks.written(ost);
}

void TMuxerNode::Finish(int stream) {
  char& finished = FFinished.at(static_cast<std::size_t>(stream));
  if (finished) return;
  finished = 1;
  TOutputStream& ost = *FStreams[static_cast<std::size_t>(stream)];
  const auto filterFailed = [this](const std::string& text) {
    if (FHooks.filterFailed) FHooks.filterFailed(text);
  };
  Check(FFile.MuxPacket(ost, nullptr, filterFailed));
  if (--FOpen > 0) return;
  // The last stream has ended: the file is complete. A failure is the
  // owner's to report, with the other files' trailers still written.
  FFile.WriteTrailer();
}

}  // namespace qv
