// The run's loop: choosing the input to read, reading and correcting
// timestamps, dispatch, the interval report, join mode, and the end of the run
// (drain, trailers, last report).
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/TranscodeRun.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

double TTranscodeRun::output_time(const TOutputStream& ost) const {
  return static_cast<double>(ost.end_pts) * ::av_q2d(ost.st->time_base);
}

void TTranscodeRun::reopen_join_encoders() {
  for (int i = 0; i < FEngine.Fnb_output_streams_join; ++i) {
    TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
    if (!ost.encoding_needed) continue;
    if (ost.enc == nullptr) throw std::logic_error("reopen_join_encoders: an encoded stream without its encoder");
    // A closed context cannot be opened again: a fresh one takes the settings.
    AvCodecContext fresh(av::avcodec_alloc_context3(ost.enc));
    AVCodecContext* old = ost.coder->enc_ctx.get();
    if (!fresh || av::avcodec_parameters_to_context(fresh.get(), ost.st->codecpar) < 0)
      FEngine.FatalError(ErrorText("avcodec_alloc_context3", AVERROR(ENOMEM)));
    // An encoder makes its own global header, over whatever the context holds.
    av::av_freep(&fresh->extradata);
    fresh->extradata_size = 0;
    fresh->codec_id = ost.codec_id_join;
    fresh->time_base = old->time_base;
    fresh->framerate = old->framerate;
    fresh->flags = old->flags;
    fresh->global_quality = old->global_quality;
    fresh->gop_size = old->gop_size;
    fresh->strict_std_compliance = old->strict_std_compliance;
    fresh->sample_aspect_ratio = av::av_d2q(::av_q2d(ost.st->sample_aspect_ratio), 255);
    av::av_opt_set_int(fresh.get(), "crf", 0, AV_OPT_SEARCH_CHILDREN);
    if (ost.opts) av::av_dict_copy(Out(ost.opts_join), ost.opts.get(), 0);
    ost.coder->enc_ctx = std::move(fresh);
    if (av::avcodec_open2(ost.coder->enc_ctx.get(), ost.enc, Out(ost.opts)) < 0)
      FEngine.FatalErrorFmt(
          "Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect parameters such as bit_rate, "
          "rate, width or height. Please check error log message(reported by FFLogger) to find out more detail "
          "information.",
          ost.file_index, ost.index, MediaTypeName(ost.coder->enc_ctx->codec_type).c_str());
    ost.coder->encoder_flushed = 0;
    ost.opts = std::move(ost.opts_join);
  }
}

void TTranscodeRun::advance_join(int k) {
  const int n = FEngine.Fnb_output_streams_join;
  const TInputFile& file = Finput_files[static_cast<std::size_t>(k)];
  for (int j = 0; j < file.nb_streams; ++j) {
    TInputStream& ist = Finput_streams[static_cast<std::size_t>(file.ist_index + j)];
    if (!ist.decoding_needed || ist.decoder_flushed == 1) continue;
    decode_packet(file.ist_index + j, nullptr);
    av::avcodec_flush_buffers(ist.dec_ctx.get());
    ist.decoder_flushed = 1;
  }
  drain_encoders(0, n * (k + 1));
  // What this input's bitstream filters hold goes before the next input's packets.
  for (int j = n * k; j < n * (k + 1) && j < FEngine.Fnb_output_streams(); ++j)
    write_packet(Foutput_streams[static_cast<std::size_t>(j)], nullptr);
  // Encoders that were drained cannot take frames again until reopened.
  reopen_join_encoders();
  // The shared chains go on with the next group's input and streams.
  for (int j = n * (k + 1); j < n * (k + 2) && j < FEngine.Fnb_output_streams(); ++j) bind_chain(j);
  for (int j = n * (k + 1); j < FEngine.Fnb_output_streams(); ++j) {
    TOutputStream& next = Foutput_streams[static_cast<std::size_t>(j)];
    const TOutputStream& prev = Foutput_streams[static_cast<std::size_t>(j - n)];
    // A copy's counters (an encoded stream's go on in the shared chain).
    next.sync_opts = prev.sync_opts;
    next.frame_number = prev.frame_number;
    next.last_dts = prev.last_dts;
    next.end_pts = prev.end_pts;
    next.handed_end_pts = prev.handed_end_pts;
    if (next.sync_ist >= 0 && prev.sync_ist >= 0)
      Finput_streams[static_cast<std::size_t>(next.sync_ist)].pts =
          Finput_streams[static_cast<std::size_t>(prev.sync_ist)].pts;
  }
  double largest = 0;
  for (int j = n * k; j < n * (k + 1); ++j) {
    if (j + n > FEngine.Fnb_output_streams()) break;
    TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(j)];
    largest = std::max(largest, output_time(ost));
    ost.not_show_fps = 1;
  }
  Finput_files[static_cast<std::size_t>(k + 1)].ts_offset += std::llrint(largest * AV_TIME_BASE);
}

int TTranscodeRun::input_behind(const std::vector<char>& skip) const {
  int file_index = -1;
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (const TOutputStream& ost : Foutput_streams) {
    const int from = FComplexGraphs.stream_to_read(ost);
    if (from < 0 || ost.is_past_recording_time) continue;
    const TInputStream& ist = Finput_streams[static_cast<std::size_t>(from)];
    const std::size_t file = static_cast<std::size_t>(ist.file_index);
    if (skip[file] || Finput_files[file].eof_reached || Foutput_files[static_cast<std::size_t>(ost.file_index)].SizeLimitReached())
      continue;
    if (ist.pts < least) {
      least = ist.pts;
      file_index = ist.file_index;
    }
  }
  return file_index;
}

void TTranscodeRun::check_input_end(int file_index, int err) {
  if (FEngine.FBroken) return;  // the stop ended it, not the input
  const std::optional<std::string> text = Finput_files[static_cast<std::size_t>(file_index)].EarlyEnd(file_index, err);
  if (!text) return;
  FFLogger().Log(&FEngine, TLogLevel::llWarning, *text);
  std::lock_guard hold(FInputEndLock);
  if (!FEngine.FInputWarning.empty()) FEngine.FInputWarning += "\n";
  FEngine.FInputWarning += *text;
}

void TTranscodeRun::configure_demuxers() {
  const TJumpRule jumps{FEngine.Fcopy_ts != 0, static_cast<double>(FEngine.Fdts_delta_threshold) * AV_TIME_BASE,
                        &FEngine};
  for (TInputFile& f : Finput_files) {
    std::vector<TDemuxStream> streams;
    for (int j = 0; j < f.nb_streams; ++j) {
      const TInputStream& ist = Finput_streams[static_cast<std::size_t>(f.ist_index + j)];
      streams.push_back({ist.st->time_base, ist.st->codecpar->codec_type, ist.ts_scale, !ist.discard});
    }
    f.Configure(jumps, std::move(streams), !FEngine.FJoinMode);
  }
}

TTranscodeRun::TTranscodeRun(TCustomFFmpeg& engine)
    : FEngine(engine),
      Finput_streams(engine.Finput_streams),
      Finput_files(engine.Finput_files),
      Foutput_streams(engine.Foutput_streams),
      Foutput_files(engine.Foutput_files),
      FComplexGraphs(engine.FComplexGraphs),
      FScheduler(engine.FScheduler) {
  // The decoders give their frames to this run while it lasts.
  for (TInputStream& ist : Finput_streams) ist.SetOutput(&FDecodeFanOut);
}

TTranscodeRun::~TTranscodeRun() {
  abort_stages();
  for (TInputStream& ist : Finput_streams) ist.SetOutput(nullptr);
}

void TTranscodeRun::input_ended(int file_index, const TDemuxer::TStep& step) {
  check_input_end(file_index, step.err);
  FScheduler.EndInput(file_index);
  FComplexGraphs.end_complex_inputs(file_index, [this](int ist) { decode_packet(ist, nullptr); });
}

void TTranscodeRun::decode_or_report(int ist_index, const AVPacket* pkt) {
  if (decode_packet(ist_index, pkt) >= 0) return;
  const TInputStream& ist = Finput_streams[static_cast<std::size_t>(ist_index)];
  const std::string text =
      Format("Error while decoding stream #%d:%d (%s)", ist.file_index, ist.st_index, MediaTypeName(ist.st_type).c_str());
  FFLogger().Log(&FEngine, TLogLevel::llError, text);
  if (FEngine.Fexit_on_error) FEngine.FatalError(text);
}

void TTranscodeRun::dispatch_packet(int file_index, AVPacket* pkt) {
  TInputFile& ifile = Finput_files[static_cast<std::size_t>(file_index)];
  if (FEngine.Fdo_pkt_dump)
    av::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, FEngine.Fdo_hex_dump, ifile.ctx->streams[pkt->stream_index]);
  if (pkt->stream_index >= ifile.nb_streams ||
      Finput_streams[static_cast<std::size_t>(ifile.ist_index + pkt->stream_index)].discard) {
    av::av_packet_unref(pkt);
    return;
  }
  const int ist_index = ifile.ist_index + pkt->stream_index;
  const std::size_t i = static_cast<std::size_t>(ist_index);
  const int node = i < FDecoderOf.size() ? FDecoderOf[i] : -1;
  if (node < 0) {
    // Copies go on from the reader; so does decoding where no node decodes.
    decode_or_report(ist_index, pkt);
    av::av_packet_unref(pkt);
    return;
  }
  push_packet(node, 0, pkt);
}

void TTranscodeRun::read_input(int file_index) {
  TInputFile& ifile = Finput_files[static_cast<std::size_t>(file_index)];
  AvPacket pkt = NewPacket();
  for (;;) {
    FEngine.PauseGate();
    // Held while this input runs ahead of the slowest output stream.
    if (!FScheduler.WaitTurn(file_index)) break;
    const TDemuxer::TStep step = ifile.Step(pkt.get());
    if (step.status == TDemuxer::TStatus::TryAgain) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (step.status != TDemuxer::TStatus::Packet) {
      input_ended(file_index, step);
      return;
    }
    const int stream = pkt->stream_index;
    dispatch_packet(file_index, pkt.get());
    // Where the file is read to: the start of its latest picture or sound
    // packet (a subtitle's may last seconds past what was read).
    if (stream >= 0 && stream < ifile.nb_streams && ifile.Clock(stream).next_pts != kNoPts) {
      const AVMediaType type = Finput_streams[static_cast<std::size_t>(ifile.ist_index + stream)].st_type;
      if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)
        FScheduler.ReadTo(file_index, static_cast<double>(ifile.Clock(stream).pts) / AV_TIME_BASE);
    }
    report_interval(file_index);
  }
  // Stopped, failed, or nothing waits for it any more: it holds no reader back.
  FScheduler.EndInput(file_index);
}

void TTranscodeRun::read_inline() {
  std::vector<char> no_packet(static_cast<std::size_t>(FEngine.Fnb_input_files()), 0);
  int no_packet_count = 0;
  AvPacket pkt = NewPacket();
  int file_index = 0;
  while (!FEngine.FBroken) {
    FEngine.PauseGate();
    FScheduler.CheckFailure();
    if (FEngine.FBroken) break;

    // Choose the input: the one behind the output that is furthest behind.
    if (FEngine.FJoinMode) {
      bool done = false;
      for (int j = 0; j < FEngine.Fnb_output_streams_join; ++j) {
        const TOutputStream& ost =
            Foutput_streams[static_cast<std::size_t>(FEngine.Fnb_output_streams_join * file_index + j)];
        if (frames_of(ost) >= ost.max_frames) done = true;
      }
      if (done) break;
    } else {
      // The output side says how far each stream has been fed; -isync goes
      // by the inputs' clocks instead.
      file_index = FEngine.Finput_sync ? input_behind(no_packet) : FScheduler.NextInput(no_packet);
      if (file_index < 0) {
        if (no_packet_count > 0) {
          no_packet_count = 0;
          std::fill(no_packet.begin(), no_packet.end(), 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        break;
      }
    }

    TInputFile& ifile = Finput_files[static_cast<std::size_t>(file_index)];
    const TDemuxer::TStep step = ifile.Step(pkt.get());
    if (step.status == TDemuxer::TStatus::TryAgain) {
      no_packet[static_cast<std::size_t>(file_index)] = 1;
      ++no_packet_count;
      continue;
    }
    if (step.status != TDemuxer::TStatus::Packet) {
      input_ended(file_index, step);
      if (!FEngine.FJoinMode) {
        if (FEngine.Fopt_shortest) break;
        continue;
      }
      if (file_index + 1 >= FEngine.Fnb_input_files()) break;
      advance_join(file_index);
      ++file_index;
      continue;
    }

    no_packet_count = 0;
    std::fill(no_packet.begin(), no_packet.end(), 0);
    dispatch_packet(file_index, pkt.get());
    report_interval(file_index);
  }
}

void TTranscodeRun::report_interval(int file_index) {
  // A reader that finds another reporting waits: the interval then tells it
  // whether a report of its own is due (every packet's, with an interval of 0).
  std::lock_guard hold(FReportLock);
  const std::int64_t cur_time = av::av_gettime();
  if (cur_time - FLastReport <= FEngine.ReportInterval) return;
  FLastReport = cur_time;
  report_progress(file_index, false, FTimerStart, cur_time);
}

void TTranscodeRun::Run() {
  configure_demuxers();
  FTimerStart = FLastReport = av::av_gettime();
  start_stages();
  std::exception_ptr trailerError;

  if (FScheduler.Readers() > 0) {
    // The readers read (and report) on their own threads; a failure ends them.
    FScheduler.JoinReaders();
    FScheduler.CheckFailure();
  } else {
    read_inline();
  }

  // End of the run: drain, trailers, last report, close.
  FFlushing = true;
  finish_decoders();
  FComplexGraphs.end_complex_graphs();
  // Every stage drains its own encoder; a filter graph's outputs are drained
  // here; then the muxers flush their bitstream filters and write the trailers.
  finish_stages();
  drain_encoders(0, FEngine.Fnb_output_streams());
  finish_muxers();
  for (int i = 0; i < FEngine.Fnb_output_files(); ++i) {
    if (FEngine.FJoinMode && i > 0) break;
    TOutputFile& of = Foutput_files[static_cast<std::size_t>(i)];
    if (of.trailer_result == 1) of.WriteTrailer();  // no muxer ran it (a file without streams)
    // A trailer that cannot be written leaves an incomplete file: the run failed.
    if (of.trailer_result < 0 && !trailerError)
      trailerError = std::make_exception_ptr(
          FFmpegException(ErrorText(Format("av_write_trailer() for output file #%d", i), of.trailer_result)));
    // Closing removes a file without a packet: say so, or it just is not there.
    if (!of.packet_written)
      FFLogger().LogFmt(&FEngine, TLogLevel::llWarning,
                        "Output file #%d is empty: nothing was written, so it is not kept", i);
  }
  report_progress(-1, true, FTimerStart, av::av_gettime());
  FEngine.FFinished = !FEngine.FBroken && !trailerError;
  if (trailerError) {
    try {
      std::rethrow_exception(trailerError);
    } catch (const FFmpegException& e) {
      FEngine.FatalError(e.what());
    }
  }
}

}  // namespace qv
