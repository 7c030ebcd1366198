/*
 * Carries one output's video from the decoded picture to encoded packets. Push feeds a frame into
 * the filter graph's buffer source, and Reap pulls every picture the sink can give and times it
 * from its own pts. Encode then decides, by the sync method, how many copies of that picture to
 * encode. FSyncOpts counts the output pictures in encoder ticks; Encode, EncodedSeconds and
 * WriteStats all read it. configure_video_graph sets both graph ends, so until it succeeds Push
 * and Reap do nothing, and EndSource and Drain let the graph and then the encoder give up what
 * they hold.
 */
#include "engine/stages/VideoChain.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/Format.h"

namespace qv {

void TVideoChain::Push(const AVFrame* frame, std::int64_t time, int quality) {
  if (input_video_filter == nullptr) return;
  if (av::av_buffersrc_add_frame_flags(input_video_filter, const_cast<AVFrame*>(frame), 0) <
      0)
    Fail("Failed to inject frame into filter network");
  // Each push at once pulls whatever the graph can give. This frame's quality and time serve as
  // the fallback for pictures that come out without a pts.
  Reap(quality, time);
}

void TVideoChain::EndSource(std::int64_t time) {
  if (input_video_filter == nullptr) return;
  // An end the source refuses leaves nothing more to pull.
  [[maybe_unused]] const int refused = av::av_buffersrc_add_frame_flags(input_video_filter, nullptr, 0);
  // Clearing the source makes later Push and EndSource calls do nothing, and the last Reap uses
  // quality 0.
  input_video_filter = nullptr;
  Reap(0, time);
}

void TVideoChain::Reap(int decodedQuality, std::int64_t fallbackTime) {
  if (output_video_filter == nullptr) return;
  AVCodecContext* enc = enc_ctx.get();
  // One frame is made on first use and reused by every later pull.
  if (!FPicref) FPicref = NewFrame();
  AVFrame* picref = FPicref.get();
  const AVRational sinkTb = av::av_buffersink_get_time_base(output_video_filter);
  for (;;) {
    // The graph's filters run inside this call.
    const int err = av::av_buffersink_get_frame(output_video_filter, picref);
    // EAGAIN means the graph needs more input; EOF comes after the source has ended.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) {
      Log(TLogLevel::llWarning, "AV Filter told us it has a frame available but failed to output one");
      break;
    }
    // The picture carries its time through the graph: that is the clock the
    // output keeps in step with.
    const std::int64_t time = picref->pts != kNoPts ? av::av_rescale_q(picref->pts, sinkTb, kTimeBaseQ) : fallbackTime;
    // Without -aspect, the encoder follows each picture's own sample aspect, as long as it is not
    // zero.
    if (FSettings.frame_aspect_ratio == 0 && picref->sample_aspect_ratio.num != 0)
      enc->sample_aspect_ratio = picref->sample_aspect_ratio;
    const float quality =
        FSettings.same_quant ? static_cast<float>(decodedQuality) : static_cast<float>(enc->global_quality);
    Encode(picref, quality, time);
    av::av_frame_unref(picref);
  }
}

void TVideoChain::Encode(const AVFrame* picture, float quality, std::int64_t time) {
  AVCodecContext* enc = enc_ctx.get();
  const double encTb = ::av_q2d(enc->time_base);
  const TChainSettings& s = FSettings;

  // How many encoder ticks one input picture covers.
  double d = 0;
  // d is one input picture's length in encoder ticks: the larger of the stream's time base and one
  // frame at its average rate. For example, with 1/90000 and 25 fps, 0.04 s wins, which is 1 tick
  // at an encoder time base of 1/25. With no known start time, d stays 0.
  if (s.ist_start_time != kNoPts) {
    d = ::av_q2d(s.ist_time_base);
    if (s.ist_avg_frame_rate.num != 0 && s.ist_avg_frame_rate.den != 0 && 1.0 / ::av_q2d(s.ist_avg_frame_rate) > d)
      d = 1.0 / ::av_q2d(s.ist_avg_frame_rate);
    d /= encTb;
  }
  // For example, 2,000,000 us with a file start of 0 at 1/25 gives t = 50.
  const double t = static_cast<double>(SyncClock(time) - s.file_start_time) / AV_TIME_BASE / encTb;

  int n = 1;
  const int method = s.video_sync_method;
  if (method == 0) {
    // Method 0 moves the counter to the picture's time and encodes one copy each, never dropping
    // or duplicating.
    FSyncOpts = std::llrint(t);
  } else {
    // This is how far the picture's end lies ahead of the next output slot. With FSyncOpts 50 and
    // d 1: t 50 gives 1, so one copy; t 52 gives 3, so three copies; t 47 gives -2, so a drop.
    const double vdelta = t - static_cast<double>(FSyncOpts) + d;
    if (vdelta < -1.1) {
      n = 0;
    } else if (method == 2) {
      // Method 2 drops sooner (at -0.6 or below), and when ahead it moves the counter to t instead
      // of duplicating.
      if (vdelta <= -0.6)
        n = 0;
      else if (vdelta > 0.6)
        FSyncOpts = std::llrint(t);
    } else if (vdelta > 1.1) {
      // A picture covers at most a minute of output, and never more than
      // kMaxCopies pictures: an absurd rate (a frame every few years, or a
      // million frames a second) would otherwise make copies without end.
      constexpr std::int64_t kMaxCopies = 3600;
      // The cap is the number of ticks in 60 s, clamped to 1..3600: at 1/25 it is 1500, and at
      // 1/1000 it is 3600. The 1e15 bound keeps the rounding inside the int64 range.
      const std::int64_t cap = std::clamp<std::int64_t>(std::llrint(std::min(60.0 / encTb, 1e9)), 1, kMaxCopies);
      const std::int64_t wanted = std::llrint(std::min(vdelta, 1e15));
      n = static_cast<int>(std::min(wanted, cap));
      if (wanted > cap)
        Log(TLogLevel::llVerbose, Format("*** %lld dup! limited to %lld", static_cast<long long>(wanted - 1),
                                         static_cast<long long>(cap - 1)));
    }
    if (n == 0) {
      ++report.drop;
      if (FLinks.dupOrDrop) FLinks.dupOrDrop();
      Log(TLogLevel::llVerbose, "*** drop!");
    } else if (n > 1) {
      report.dup += n - 1;
      if (FLinks.dupOrDrop) FLinks.dupOrDrop();
      Log(TLogLevel::llVerbose, Format("*** %d dup!", n - 1));
    }
  }
  // Copies are trimmed to the frames still allowed. For example, a limit of 100 with 98 done turns
  // 5 copies into 2, and none are left once the limit is reached.
  if (s.max_frames != kUnlimited) n = static_cast<int>(std::min<std::int64_t>(n, s.max_frames - report.frames));
  if (n <= 0) return;

  AvFrame copy = NewFrame();
  // A stop cuts a run of copies short; the picture in hand is encoded, so a
  // stopped job's tracks end together.
  for (int i = 0; i < n && (i == 0 || FLinks.stop == nullptr || !*FLinks.stop); ++i) {
    if (FLinks.pauseGate) FLinks.pauseGate();
    const int hookFrame = report.frames + 1;
    // This is the copy's output time in microseconds; for example, tick 50 at 1/25 is 2,000,000.
    const std::int64_t hookPts = av::av_rescale_q(FSyncOpts, enc->time_base, kTimeBaseQ);
    if (av::av_frame_ref(copy.get(), picture) < 0) Fail("Video encoding failed");
    if (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))
      copy->top_field_first = s.top_field_first == -1 ? picture->top_field_first : s.top_field_first != 0;
    copy->quality = static_cast<int>(std::lrint(quality));
    // The encoder chooses the picture type unless the next forced key-frame time has been reached.
    // That entry is then used up, so at most one is taken per copy.
    copy->pict_type = AV_PICTURE_TYPE_NONE;
    copy->pts = FSyncOpts;
    if (FForcedKfIndex < s.forced_kf_pts.size() && copy->pts >= s.forced_kf_pts[FForcedKfIndex]) {
      copy->pict_type = AV_PICTURE_TYPE_I;
      ++FForcedKfIndex;
    }
    bool converted = false;
    if (FLinks.outputHooks) FLinks.outputHooks(copy.get(), FConverter, converted, hookFrame, hookPts);
    if (FLinks.postHooks) FLinks.postHooks(copy.get(), FConverter, converted, hookFrame, hookPts);
    if (av::avcodec_send_frame(enc, copy.get()) < 0) Fail("Video encoding failed");
    av::av_frame_unref(copy.get());
    // Packets are taken out after every send, so they leave the encoder as each copy is made.
    ReceivePackets("Video encoding failed");
    // The counter advances one tick per copy, so copies get consecutive timestamps.
    ++FSyncOpts;
    ++report.frames;
  }
}

void TVideoChain::Drain() {
  if (encoder_flushed) return;
  // The flag is set before the check, so this runs at most once even without an encoder. EOF from
  // the send means the encoder is already drained, not a failure.
  encoder_flushed = 1;
  if (!enc_ctx) return;
  const int err = av::avcodec_send_frame(enc_ctx.get(), nullptr);
  if (err < 0 && err != AVERROR_EOF) Fail("Video encoding failed");
  ReceivePackets("Video encoding failed");
}

double TVideoChain::EncodedSeconds() const {
  const AVCodecContext* enc = enc_ctx.get();
  if (enc == nullptr || enc->time_base.den == 0) return -1;
  // For example, 250 ticks at 1/25 is 10 s. The result is -1 without an encoder or time base.
  return static_cast<double>(FSyncOpts) * ::av_q2d(enc->time_base);
}

void TVideoChain::WriteStats(int frameSize) {
  if (!FLinks.vstats) return;
  const AVCodecContext* enc = enc_ctx.get();
  const int frames = report.frames;
  const int quality = report.coded_quality;
  const std::uint64_t error0 = report.coded_error[0];
  const int pictType = report.coded_pict_type;
  const std::int64_t syncOpts = FSyncOpts;
  // The callback is handed the builder of the stats line and supplies video, the video bytes
  // written so far.
  FLinks.vstats([&](std::int64_t video) {
    std::string line = Format("frame= %5d q= %2.1f ", frames, static_cast<double>(quality) / FF_QP2LAMBDA);
    if (enc->flags & AV_CODEC_FLAG_PSNR)
      line += Format("PSNR= %6.2f ", -10.0 * std::log10(static_cast<double>(error0) /
                                                        (static_cast<double>(enc->width) * enc->height * 255.0 * 255.0)));
    line += Format("f_size= %6d ", frameSize);
    double ti = static_cast<double>(syncOpts) * ::av_q2d(enc->time_base);
    // The 0.01 s floor keeps the average rate finite at the start.
    if (ti < 0.01) ti = 0.01;
    // This is this frame's size over one tick. For example, 5000 bytes at 1/25 gives 1000 kbits/s.
    const double bitrate = static_cast<double>(frameSize) * 8 / ::av_q2d(enc->time_base) / 1000.0;
    const double avg = static_cast<double>(video) * 8 / ti / 1000.0;
    line += Format("s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                   static_cast<double>(video) / 1024.0, ti, bitrate, avg);
    line += Format("type= %c\n", av::av_get_picture_type_char(static_cast<AVPictureType>(pictType)));
    return line;
  });
}

// Builds the chain buffer, then yadif, then the upright steps, then scale, then the user's chain
// (or a direct link), then the sink. It returns 0 or the library's error.
int TVideoChain::configure_video_graph(const TVideoGraphSpec& spec) {
  const AVCodecContext* ic = spec.dec;
  AVCodecContext* oc = enc_ctx.get();

  graph.reset(av::avfilter_graph_alloc());
  if (!graph) return AVERROR(ENOMEM);
  AVFilterGraph* g = graph.get();

  // The stream's aspect comes first, then the decoder's. An unusable value becomes 0/1, meaning
  // unknown.
  AVRational sar = spec.stream_sar.num != 0 ? spec.stream_sar : ic->sample_aspect_ratio;
  if (sar.num == 0 || sar.den == 0) sar = AVRational{0, 1};
  // The positional form of the source's arguments is misread by this library
  // generation: name every value. Pictures carry microsecond times.
  const std::string srcArgs = Format("video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d", ic->width,
                                     ic->height, static_cast<int>(ic->pix_fmt), sar.num, sar.den);
  AVFilterContext* src = nullptr;
  if (int err = av::avfilter_graph_create_filter(&src, av::avfilter_get_by_name("buffer"), "src", srcArgs.c_str(),
                                                 nullptr, g);
      err < 0)
    return err;
  AVFilterContext* sink = nullptr;
  if (int err = av::avfilter_graph_create_filter(&sink, av::avfilter_get_by_name("buffersink"), "out", nullptr,
                                                 nullptr, g);
      err < 0)
    return err;
  const int pixFmt = oc->pix_fmt;
  // The sink takes only the encoder's pixel format, so the graph converts to it on the way.
  if (int err = av::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const std::uint8_t*>(&pixFmt), sizeof pixFmt,
                                   AV_OPT_SEARCH_CHILDREN);
      err < 0)
    return err;
  input_video_filter = src;
  output_video_filter = sink;

  AVFilterContext* last = src;
  // The libraries have no deinterlacing call any more: their filter does it,
  // first in the chain.
  if (spec.deinterlace) {
    AVFilterContext* yadif = nullptr;
    if (int err = av::avfilter_graph_create_filter(&yadif, av::avfilter_get_by_name("yadif"), "deinterlace",
                                                   "mode=send_frame:parity=auto:deint=all", nullptr, g);
        err < 0)
      return err;
    if (int err = av::avfilter_link(last, 0, yadif, 0); err < 0) return err;
    last = yadif;
  }
  // Upright first, as players show it: the size, the user's chain and the
  // logo then work on the picture people see.
  const int turn = spec.turn;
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
                                                   Format("upright_%s", s.filter).c_str(), s.args, nullptr, g);
        err < 0)
      return err;
    if (int err = av::avfilter_link(last, 0, step, 0); err < 0) return err;
    last = step;
  }
  // A 90 or 270 turn swaps the sides: for example, 1920x1080 turned upright is 1080x1920, and
  // scale is added only when the encoder's size differs from that.
  const bool across = turn % 180 != 0;
  const int uprightWidth = across ? ic->height : ic->width;
  const int uprightHeight = across ? ic->width : ic->height;
  // The low 32 bits of the scaler flags go both to the explicit scale step and to the scalers the
  // graph adds itself.
  const unsigned flags = static_cast<unsigned>(spec.sws_flags & 0xFFFFFFFF);
  if (oc->width != uprightWidth || oc->height != uprightHeight) {
    AVFilterContext* scale = nullptr;
    const std::string args = Format("%d:%d:flags=0x%X", oc->width, oc->height, flags);
    if (int err = av::avfilter_graph_create_filter(&scale, av::avfilter_get_by_name("scale"), "scale", args.c_str(),
                                                   nullptr, g);
        err < 0)
      return err;
    if (int err = av::avfilter_link(last, 0, scale, 0); err < 0) return err;
    last = scale;
  }
  g->scale_sws_opts = av::av_strdup(Format("flags=0x%X", flags).c_str());

  // The user's chain runs from "in" (the last step above) to "out" (the sink). Both lists are
  // released to the parser and freed after it, whatever it did with them.
  if (spec.filters) {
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
    const int err = av::avfilter_graph_parse_ptr(g, spec.filters->c_str(), &in, &out, nullptr);
    av::avfilter_inout_free(&in);
    av::avfilter_inout_free(&out);
    if (err < 0) return err;
  } else if (int err = av::avfilter_link(last, 0, sink, 0); err < 0) {
    return err;
  }

  if (int err = av::avfilter_graph_config(g, nullptr); err < 0) return err;

  // The user's chain may resize the picture, so the encoder takes the size the sink negotiated.
  oc->width = av::av_buffersink_get_w(sink);
  oc->height = av::av_buffersink_get_h(sink);
  if (spec.frame_aspect_ratio != 0) {
    // -aspect is a display aspect, and it is turned into a sample aspect with a denominator of at
    // most 255. For example, 16/9 at 1440x1080 gives 16/9 × 1080/1440 = 4/3.
    oc->sample_aspect_ratio =
        av::av_d2q(static_cast<double>(spec.frame_aspect_ratio) * oc->height / oc->width, 255);
  } else {
    oc->sample_aspect_ratio = av::av_buffersink_get_sample_aspect_ratio(sink);
  }
  return 0;
}

}  // namespace qv
