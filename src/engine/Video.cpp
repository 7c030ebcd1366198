// The video path: decoding pictures, the input hooks, the filter graph (size,
// the user's chain, the encoder's pixel format), frame-rate synchronisation
// by duplicating and dropping, the output and post hooks, and encoding.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

int TCustomFFmpeg::configure_video_graph(TOutputStream& ost) {
  const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ost.source_index)];
  AVCodecContext* ic = ist.dec_ctx.get();
  TVideoChain& chain = ost.video_chain();
  AVCodecContext* oc = chain.enc_ctx.get();

  chain.graph.reset(av::avfilter_graph_alloc());
  if (!chain.graph) return AVERROR(ENOMEM);
  AVFilterGraph* graph = chain.graph.get();

  AVRational sar = ist.st->sample_aspect_ratio.num != 0 ? ist.st->sample_aspect_ratio : ic->sample_aspect_ratio;
  if (sar.num == 0 || sar.den == 0) sar = AVRational{0, 1};
  // The positional form of the source's arguments is misread by this library
  // generation: name every value. Pictures carry microsecond times.
  const std::string srcArgs = Format("video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d", ic->width,
                                     ic->height, static_cast<int>(ic->pix_fmt), sar.num, sar.den);
  AVFilterContext* src = nullptr;
  if (int err = av::avfilter_graph_create_filter(&src, av::avfilter_get_by_name("buffer"), "src", srcArgs.c_str(),
                                                 nullptr, graph);
      err < 0)
    return err;
  AVFilterContext* sink = nullptr;
  if (int err = av::avfilter_graph_create_filter(&sink, av::avfilter_get_by_name("buffersink"), "out", nullptr,
                                                 nullptr, graph);
      err < 0)
    return err;
  const int pixFmt = oc->pix_fmt;
  if (int err = av::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const std::uint8_t*>(&pixFmt), sizeof pixFmt,
                                   AV_OPT_SEARCH_CHILDREN);
      err < 0)
    return err;
  chain.input_video_filter = src;
  chain.output_video_filter = sink;

  AVFilterContext* last = src;
  // The libraries have no deinterlacing call any more: their filter does it,
  // first in the chain.
  if (Fdo_deinterlace) {
    AVFilterContext* yadif = nullptr;
    if (int err = av::avfilter_graph_create_filter(&yadif, av::avfilter_get_by_name("yadif"), "deinterlace",
                                                   "mode=send_frame:parity=auto:deint=all", nullptr, graph);
        err < 0)
      return err;
    if (int err = av::avfilter_link(last, 0, yadif, 0); err < 0) return err;
    last = yadif;
  }
  // Upright first, as players show it: the size, the user's chain and the
  // logo then work on the picture people see.
  const int turn = UprightTurn(ist);
  struct TStep {
    const char* filter;
    const char* args;
  };
  std::vector<TStep> upright;
  if (turn == 90) upright = {{"transpose", "clock"}};
  if (turn == 180) upright = {{"hflip", nullptr}, {"vflip", nullptr}};
  if (turn == 270) upright = {{"transpose", "cclock"}};
  for (const TStep& s : upright) {
    AVFilterContext* step = nullptr;
    if (int err = av::avfilter_graph_create_filter(&step, av::avfilter_get_by_name(s.filter),
                                                   Format("upright_%s", s.filter).c_str(), s.args, nullptr, graph);
        err < 0)
      return err;
    if (int err = av::avfilter_link(last, 0, step, 0); err < 0) return err;
    last = step;
  }
  const bool across = turn % 180 != 0;
  const int uprightWidth = across ? ic->height : ic->width;
  const int uprightHeight = across ? ic->width : ic->height;
  const unsigned flags = static_cast<unsigned>(ost.sws_flags & 0xFFFFFFFF);
  if (oc->width != uprightWidth || oc->height != uprightHeight) {
    AVFilterContext* scale = nullptr;
    const std::string args = Format("%d:%d:flags=0x%X", oc->width, oc->height, flags);
    if (int err = av::avfilter_graph_create_filter(&scale, av::avfilter_get_by_name("scale"), "scale", args.c_str(),
                                                   nullptr, graph);
        err < 0)
      return err;
    if (int err = av::avfilter_link(last, 0, scale, 0); err < 0) return err;
    last = scale;
  }
  graph->scale_sws_opts = av::av_strdup(Format("flags=0x%X", flags).c_str());

  if (ost.avfilter) {
    AvFilterInOut outputs(av::avfilter_inout_alloc());
    AvFilterInOut inputs(av::avfilter_inout_alloc());
    if (!outputs || !inputs) return AVERROR(ENOMEM);
    outputs->name = av::av_strdup("in");
    outputs->filter_ctx = last;
    outputs->pad_idx = 0;
    inputs->name = av::av_strdup("out");
    inputs->filter_ctx = sink;
    inputs->pad_idx = 0;
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    const int err = av::avfilter_graph_parse_ptr(graph, ost.avfilter->c_str(), &in, &out, nullptr);
    av::avfilter_inout_free(&in);
    av::avfilter_inout_free(&out);
    ost.avfilter.reset();
    if (err < 0) return err;
  } else if (int err = av::avfilter_link(last, 0, sink, 0); err < 0) {
    return err;
  }

  if (int err = av::avfilter_graph_config(graph, nullptr); err < 0) return err;

  oc->width = av::av_buffersink_get_w(sink);
  oc->height = av::av_buffersink_get_h(sink);
  if (ost.frame_aspect_ratio != 0) {
    oc->sample_aspect_ratio =
        av::av_d2q(static_cast<double>(ost.frame_aspect_ratio) * oc->height / oc->width, 255);
  } else {
    oc->sample_aspect_ratio = av::av_buffersink_get_sample_aspect_ratio(sink);
  }
  ost.st->sample_aspect_ratio = oc->sample_aspect_ratio;
  return 0;
}

int TCustomFFmpeg::decode_video(int ist_index, const AVPacket* pkt, std::int64_t& pkt_pts, std::int64_t& pkt_dts,
                                bool& got_output) {
  TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  // The decoder takes packets whole and hands out pictures on its own time;
  // the packet's times are carried by the pictures.
  pkt_pts = kNoPts;
  pkt_dts = kNoPts;

  // Duration of one picture when the picture does not say: the stream's rate
  // (decoder contexts carry no time base in this library generation).
  const AVRational rate = ist.st->avg_frame_rate.num != 0 ? ist.st->avg_frame_rate : ist.st->r_frame_rate;
  const std::int64_t rateDuration =
      rate.num != 0 && rate.den != 0 ? av::av_rescale_q(1, AVRational{rate.den, rate.num}, kTimeBaseQ) : 0;

  const int ret = decode_frames(ist, pkt, got_output, [&](AVFrame* frame) {
    const int quality = Fsame_quant ? frame->quality : 0;

    const std::int64_t d = frame->pkt_duration > 0 ? av::av_rescale_q(frame->pkt_duration, ist.st->time_base, kTimeBaseQ)
                                                   : rateDuration;
    if (frame->best_effort_timestamp != kNoPts)
      ist.next_pts = ist.pts = av::av_rescale_q(frame->best_effort_timestamp, ist.st->time_base, kTimeBaseQ);
    ist.next_pts += d;

    pre_process_video_frame(ist, frame);
    feed_complex_graphs(ist_index, frame);

    wait_rate_emulation(ist);
    for (TOutputStream& ost : Foutput_streams) {
      if (!ost.encoding_needed || !check_output_window(ist, ist_index, ost)) continue;
      if (frame->sample_aspect_ratio.num == 0) frame->sample_aspect_ratio = ist.st->sample_aspect_ratio;
      frame->pts = ist.pts;
      // Each stage takes a reference of its own.
      hand_frame(ost, frame, ist.pts, d, quality);
    }
  });
  if (ret < 0) return ret;

  // The end of the run: the graphs give up what they hold back.
  if (pkt == nullptr && !got_output && FFlushing) {
    for (TOutputStream& ost : Foutput_streams)
      if (ost.encoding_needed && ost.source_index == ist_index) hand_source_end(ost, ist.pts);
  }
  return 0;
}

void TCustomFFmpeg::pre_process_video_frame(TInputStream& ist, AVFrame* picture) {
  ++ist.frame_number;
  const std::int64_t pts = ist.pts;
  if (!FOnInputFrameHook && !FOnInputVideoHook && !Fusing_vhook) return;
  // The decoder may still refer to its pictures: hooks paint on a copy.
  if (av::av_frame_make_writable(picture) < 0) {
    FFLogger().Log(this, TLogLevel::llError, "hook buf malloc error in pre_process_video_frame().");
    return;
  }
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(picture->format);
  TPicture pic = PictureOf(picture);
  if (FOnInputFrameHook)
    FOnInputFrameHook(*this, pic, fmt, ist.frame_number, picture->width, picture->height, pts);
  if (FOnInputVideoHook) {
    bool converted = false;
    FInputVideoHook.SetBitsPixel(FVideoHookBitsPixel);
    run_video_hook(FOnInputVideoHook, FInputVideoHook, converted, ist.frame_number, pts, fmt, picture->width,
                   picture->height, pic);
  } else if (Fusing_vhook) {
    QvHookPicture hp{};
    for (int i = 0; i < 4; ++i) {
      hp.data[i] = pic.data[i];
      hp.linesize[i] = pic.linesize[i];
    }
    FFrameHooks.Process(hp, fmt, picture->width, picture->height, pts);
  }
}

void TCustomFFmpeg::run_video_hook(TVideoHookEvent& event, TFormatConverter& converter, bool& converted,
                                   int frameNumber, std::int64_t pts, AVPixelFormat pixFmt, int width, int height,
                                   TPicture& picture) {
  bool off = false;
  bool update = true;
  bool stop = false;
  converted = converter.PictureToRGB(picture, pixFmt, true, height, width);
  if (!converted) {
    FFLogger().Log(this, TLogLevel::llError, converter.LastErrMsg());
    off = true;
  } else {
    try {
      event(*this, converter.Bitmap(), frameNumber, pts, update, stop);
    } catch (const std::exception& e) {
      FFLogger().Log(this, TLogLevel::llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    } catch (...) {
      FFLogger().Log(this, TLogLevel::llError, "Error occurs VideoHook event: ");
      update = false;
    }
    if (update) {
      converter.BitmapToRGB();
      // Otherwise the bitmap was written into the picture itself.
      if (converter.RGBPictureRef() == converter.RGBPicture() &&
          !converter.RGBToPicture(picture, pixFmt, height, width)) {
        FFLogger().Log(this, TLogLevel::llError, converter.LastErrMsg());
        off = true;
      }
    } else if (PostHooks() != 0) {
      converted = false;  // the preview must convert again
    }
  }
  if (stop || off) event = nullptr;
}

void TCustomFFmpeg::apply_output_hooks(AVFrame* picture, const AVCodecContext* enc, TFormatConverter& converter,
                                       int frameNumber, std::int64_t pts, bool& converted) {
  converted = false;
  // The picture may be shared with the graph or an earlier duplicate.
  if (av::av_frame_make_writable(picture) < 0) {
    FFLogger().Log(this, TLogLevel::llError, "hook buf malloc error.");
    return;
  }
  TPicture pic = PictureOf(picture);
  if (FOnOutputVideoHook) {
    converter.SetBitsPixel(FVideoHookBitsPixel);
    run_video_hook(FOnOutputVideoHook, converter, converted, frameNumber, pts, enc->pix_fmt,
                   enc->width, enc->height, pic);
  }
  if (FOnOutputFrameHook) FOnOutputFrameHook(*this, pic, enc->pix_fmt, frameNumber, enc->width, enc->height, pts);
}

}  // namespace qv
