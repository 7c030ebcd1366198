// The video side the engine keeps: the filter graph a video chain runs (size,
// the user's chain, the encoder's pixel format) and the hooks' run through a
// converter, for the input and output hooks.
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

bool TCustomFFmpeg::run_video_hook(const TVideoHookEvent& event, TFormatConverter& converter, bool& converted,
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
  return stop || off;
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
  if (FOnOutputVideoHook && !FOutputVideoHookOff) {
    converter.SetBitsPixel(FVideoHookBitsPixel);
    if (run_video_hook(FOnOutputVideoHook, converter, converted, frameNumber, pts, enc->pix_fmt, enc->width,
                       enc->height, pic))
      FOutputVideoHookOff = true;
  }
  if (FOnOutputFrameHook) FOnOutputFrameHook(*this, pic, enc->pix_fmt, frameNumber, enc->width, enc->height, pts);
}

}  // namespace qv
