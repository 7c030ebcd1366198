// The video path: the filter graph (size, the user's chain, the encoder's
// pixel format), frame-rate synchronisation by duplicating and dropping, the
// hooks' run through a converter, the output and post hooks, and encoding.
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
  AVCodecContext* oc = ost.coder->enc_ctx.get();

  ost.coder->graph.reset(av::avfilter_graph_alloc());
  if (!ost.coder->graph) return AVERROR(ENOMEM);
  AVFilterGraph* graph = ost.coder->graph.get();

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
  ost.coder->input_video_filter = src;
  ost.coder->output_video_filter = sink;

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

void TCustomFFmpeg::end_video_graph(TOutputStream& ost, std::int64_t fallbackTime) {
  TEncoderChain& chain = *ost.coder;
  if (chain.input_video_filter == nullptr) return;
  // An end the source refuses leaves nothing more to pull.
  static_cast<void>(Unlocked([&] { return av::av_buffersrc_add_frame_flags(chain.input_video_filter, nullptr, 0); }));
  chain.input_video_filter = nullptr;
  reap_video_filters(ost, 0, fallbackTime);
}

void TCustomFFmpeg::reap_video_filters(TOutputStream& ost, int decodedQuality, std::int64_t fallbackTime) {
  TEncoderChain& chain = *ost.coder;
  if (chain.output_video_filter == nullptr) return;
  const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ost.source_index)];
  AVCodecContext* enc = chain.enc_ctx.get();
  if (!chain.picref) {
    chain.picref = NewFrame();
  }
  AVFrame* picref = chain.picref.get();
  const AVRational sinkTb = av::av_buffersink_get_time_base(chain.output_video_filter);
  for (;;) {
    // The graph's filters run inside this call.
    const int err = Unlocked([&] { return av::av_buffersink_get_frame(chain.output_video_filter, picref); });
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) {
      FFLogger().Log(this, TLogLevel::llWarning, "AV Filter told us it has a frame available but failed to output one");
      break;
    }
    // The picture carries its time through the graph: that is the clock the
    // output keeps in step with.
    const std::int64_t time = picref->pts != kNoPts ? av::av_rescale_q(picref->pts, sinkTb, kTimeBaseQ) : fallbackTime;
    if (ost.frame_aspect_ratio == 0 && picref->sample_aspect_ratio.num != 0)
      enc->sample_aspect_ratio = picref->sample_aspect_ratio;
    const float quality = Fsame_quant ? static_cast<float>(decodedQuality) : static_cast<float>(enc->global_quality);
    encode_video(ost, quality, picref, ist, time);
    av::av_frame_unref(picref);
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

void TCustomFFmpeg::apply_output_hooks(AVFrame* picture, const AVCodecContext* enc, int frameNumber,
                                       std::int64_t pts, bool& converted) {
  converted = false;
  // The picture may be shared with the graph or an earlier duplicate.
  if (av::av_frame_make_writable(picture) < 0) {
    FFLogger().Log(this, TLogLevel::llError, "hook buf malloc error.");
    return;
  }
  TPicture pic = PictureOf(picture);
  if (FOnOutputVideoHook) {
    FOutputVideoHook.Converter.SetBitsPixel(FVideoHookBitsPixel);
    run_video_hook(FOnOutputVideoHook, FOutputVideoHook.Converter, converted, frameNumber, pts, enc->pix_fmt,
                   enc->width, enc->height, pic);
  }
  if (FOnOutputFrameHook) FOnOutputFrameHook(*this, pic, enc->pix_fmt, frameNumber, enc->width, enc->height, pts);
}

void TCustomFFmpeg::receive_packets(TOutputStream& ost, AVCodecContext* enc, const char* failure) {
  AvPacket pkt = NewPacket();
  for (;;) {
    const int err = Unlocked([&] { return av::avcodec_receive_packet(enc, pkt.get()); });
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) FatalError(failure);
    write_encoded_packet(ost, pkt.get());
    av::av_packet_unref(pkt.get());
  }
}

void TCustomFFmpeg::encode_video(TOutputStream& ost, float quality, const AVFrame* picture, const TInputStream& ist,
                                 std::int64_t time) {
  TEncoderChain& chain = *ost.coder;
  AVCodecContext* enc = chain.enc_ctx.get();
  const TOutputFile& of = Foutput_files[static_cast<std::size_t>(ost.file_index)];
  AVFormatContext* s = of.ctx;
  const double encTb = ::av_q2d(enc->time_base);

  // How many encoder ticks one input picture covers.
  double d = 0;
  if (ist.st_start_time != kNoPts) {
    d = ::av_q2d(ist.st_time_base);
    if (ist.st_avg_frame_rate.num != 0 && ist.st_avg_frame_rate.den != 0 &&
        1.0 / ::av_q2d(ist.st_avg_frame_rate) > d)
      d = 1.0 / ::av_q2d(ist.st_avg_frame_rate);
    d /= encTb;
  }
  const double t = static_cast<double>(sync_clock(ost, time) - of.start_time) / AV_TIME_BASE / encTb;

  int n = 1;
  int method = Fvideo_sync_method;
  if (method < 0) {
    if (s->oformat->flags & AVFMT_VARIABLE_FPS)
      method = (s->oformat->flags & AVFMT_NOTIMESTAMPS) ? 0 : 2;
    else
      method = 1;
  }
  if (method == 0) {
    ost.sync_opts = std::llrint(t);
  } else {
    const double vdelta = t - static_cast<double>(ost.sync_opts) + d;
    if (vdelta < -1.1) {
      n = 0;
    } else if (method == 2) {
      if (vdelta <= -0.6)
        n = 0;
      else if (vdelta > 0.6)
        ost.sync_opts = std::llrint(t);
    } else if (vdelta > 1.1) {
      // A picture covers at most a minute of output, and never more than
      // kMaxCopies pictures: an absurd rate (a frame every few years, or a
      // million frames a second) would otherwise make copies without end.
      constexpr std::int64_t kMaxCopies = 3600;
      const std::int64_t cap = std::clamp<std::int64_t>(std::llrint(std::min(60.0 / encTb, 1e9)), 1, kMaxCopies);
      const std::int64_t wanted = std::llrint(std::min(vdelta, 1e15));
      n = static_cast<int>(std::min(wanted, cap));
      if (wanted > cap)
        FFLogger().LogFmt(this, TLogLevel::llVerbose, "*** %lld dup! limited to %lld", static_cast<long long>(wanted - 1),
                          static_cast<long long>(cap - 1));
    }
    if (n == 0) {
      ++ost.frames_drop;
      FShowDupOrDrop = true;
      FFLogger().Log(this, TLogLevel::llVerbose, "*** drop!");
    } else if (n > 1) {
      ost.frames_dup += n - 1;
      FShowDupOrDrop = true;
      FFLogger().LogFmt(this, TLogLevel::llVerbose, "*** %d dup!", n - 1);
    }
  }
  if (ost.max_frames != kUnlimited)
    n = static_cast<int>(std::min<std::int64_t>(n, ost.max_frames - ost.frame_number));
  if (n <= 0) return;

  AvFrame copy = NewFrame();
  // A stop cuts a run of copies short; the picture in hand is encoded, so a
  // stopped job's tracks end together.
  for (int i = 0; i < n && (i == 0 || !FBroken); ++i) {
    PauseGate();
    const int hookFrame = ost.frame_number + 1;
    const std::int64_t hookPts = av::av_rescale_q(ost.sync_opts, enc->time_base, kTimeBaseQ);
    if (av::av_frame_ref(copy.get(), picture) < 0) FatalError("Video encoding failed");
    if (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))
      copy->top_field_first = ost.top_field_first == -1 ? picture->top_field_first : ost.top_field_first != 0;
    copy->quality = static_cast<int>(std::lrint(quality));
    copy->pict_type = AV_PICTURE_TYPE_NONE;
    copy->pts = ost.sync_opts;
    if (ost.forced_kf_index < static_cast<int>(ost.forced_kf_pts.size()) &&
        copy->pts >= ost.forced_kf_pts[static_cast<std::size_t>(ost.forced_kf_index)]) {
      copy->pict_type = AV_PICTURE_TYPE_I;
      ++ost.forced_kf_index;
    }
    bool converted = false;
    if (FOnOutputVideoHook || FOnOutputFrameHook) apply_output_hooks(copy.get(), enc, hookFrame, hookPts, converted);
    if (PostHooks() != 0) run_post_hooks(copy.get(), enc, converted, hookPts, hookFrame);
    if (Unlocked([&] { return av::avcodec_send_frame(enc, copy.get()); }) < 0) FatalError("Video encoding failed");
    av::av_frame_unref(copy.get());
    receive_packets(ost, enc, "Video encoding failed");
    ++ost.sync_opts;
    ++ost.frame_number;
  }
}

}  // namespace qv
