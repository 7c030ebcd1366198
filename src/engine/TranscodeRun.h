// One run of a job: from the end of set-up to the last report. The worker
// makes it once transcode_init has succeeded; it starts the stages, reads,
// dispatches and hands over to them, then drains, writes the trailers and
// reports. It owns what only the run uses (the stage and muxer tables, the
// decoders' fan-out, the progress reporter) and borrows the rest from the
// engine: the tables, the complex graphs, the scheduler, the hooks, the
// events and the control state (stop, pause), which the engine's control
// calls reach from any thread while the run goes on.
//
// Its methods are split by concern as the engine's were: Loop.cpp,
// Dispatch.cpp, Pipeline.cpp, Progress.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/FFmpeg.h"
#include "engine/Progress.h"

namespace qv {

class TTranscodeRun {
 public:
  explicit TTranscodeRun(TCustomFFmpeg& engine);
  // Drops what is still queued and waits for the stages (a failed run).
  ~TTranscodeRun();
  TTranscodeRun(const TTranscodeRun&) = delete;
  TTranscodeRun& operator=(const TTranscodeRun&) = delete;

  // The whole run; the engine's FFinished is true only without a stop and
  // with every trailer written. Failures are fatal (FFmpegException).
  void Run();

 private:
  TCustomFFmpeg& FEngine;
  std::vector<TInputStream>& Finput_streams;
  std::vector<TInputFile>& Finput_files;
  std::vector<TOutputStream>& Foutput_streams;
  std::vector<TOutputFile>& Foutput_files;
  TComplexGraphs& FComplexGraphs;
  TScheduler& FScheduler;

  // --- The loop (Loop.cpp) ---
  // The readers take what they need of the settings and their streams; the
  // decoders give their frames to this run.
  void configure_demuxers();
  void advance_join(int k);
  // Reading input file_index ended with err: when that is before the input's
  // end, and not because of a stop, says so (the engine's InputWarning, logged).
  void check_input_end(int file_index, int err);
  void reopen_join_encoders();
  // Output time of a stream in seconds: its presentation counter times its time base.
  double output_time(const TOutputStream& ost) const;
  // -isync: the input whose clock is furthest behind (skip: inputs passed over); -1 for none.
  int input_behind(const std::vector<char>& skip) const;
  // The reading has ended and the run drains and writes its trailers (set on
  // the job's thread while decoder threads may still run).
  std::atomic<bool> FFlushing{false};
  // A reader per input file on a thread of its own: held by the scheduler
  // while ahead of the others, each packet on to its decoder or copies.
  void read_input(int file_index);
  // The reading on the job's thread: the input behind the output stream
  // furthest behind, a packet at a time (join mode: the inputs in turn).
  void read_inline();
  // A packet just read on to its stream's decoder node, or, without one,
  // decoded and copied here; takes over pkt's payload.
  void dispatch_packet(int file_index, AVPacket* pkt);
  // decode_packet, a failure logged ("Error while decoding stream"; fatal with -xerror).
  void decode_or_report(int ist_index, const AVPacket* pkt);
  // Reading file_index ended as step says: the early-end warning, the
  // clocks and the graphs told.
  void input_ended(int file_index, const TDemuxer::TStep& step);
  // The interval report after a packet of file_index, from whichever thread
  // read it: one at a time, ReportInterval apart.
  void report_interval(int file_index);
  std::mutex FReportLock;
  std::int64_t FTimerStart = 0;  // set before the reading starts
  std::int64_t FLastReport = 0;  // under FReportLock
  std::mutex FInputEndLock;      // the engine's InputWarning, from several readers

  // --- Packet dispatch (Dispatch.cpp): the stream clock, the decoder, the
  // copies. pkt nullptr drains the decoder.
  int decode_packet(int ist_index, const AVPacket* pkt);
  // The run's side of the decoders: the input hooks (fired with the engine
  // as Sender) and each decoded frame's way on: the complex graphs,
  // real-time pacing, every encoded output stream in its window.
  class TDecodeFanOut final : public TDecoderOutput {
   public:
    explicit TDecodeFanOut(TTranscodeRun& run) : FRun(run) {}
    void Picture(TDecoder& dec, AVFrame* picture) override;
    bool HasSoundHook() const override { return static_cast<bool>(FRun.FEngine.FOnAudioHook); }
    void Sound(TDecoder& dec, std::uint8_t* samples, int size, int rate, int channels, AVSampleFormat fmt) override;
    void Frame(TDecoder& dec, AVFrame* frame, std::int64_t time, std::int64_t duration, int quality) override;
    void Subtitle(TDecoder& dec, const AVSubtitle& sub, std::int64_t pts) override;
    void End(TDecoder& dec, std::int64_t time) override;
    [[noreturn]] void Fail(const std::string& text) override { FRun.FEngine.FatalError(text); }

   private:
    TTranscodeRun& FRun;
  };
  TDecodeFanOut FDecodeFanOut{*this};
  bool check_output_window(const TInputStream& ist, int ist_index, TOutputStream& ost);
  void copy_packet(TInputStream& ist, TOutputStream& ost, const AVPacket* pkt);
  void wait_rate_emulation(TInputStream& ist);
  // The one way into a muxer: hands the packet to the file's muxer node
  // (which runs the bitstream filters and the interleaved write). Takes over
  // pkt's payload; nullptr ends the stream in its muxer. Failures are fatal.
  void write_packet(TOutputStream& ost, AVPacket* pkt);
  // Queues pkt (its payload taken over) to a node's stream: a decoder's or a muxer's.
  void push_packet(int node, int stream, AVPacket* pkt);
  // After a packet of ost went into its file (on its muxer): the file's -fs.
  void mux_written(TOutputStream& ost);
  void drain_encoders(int first, int count);
  void encode_subtitle(TOutputStream& ost, const AVSubtitle& decoded, std::int64_t pts, const TInputStream& ist);
  TOutputFile& muxer_of(const TOutputStream& ost) {
    return Foutput_files[static_cast<std::size_t>(FEngine.muxer_index(ost))];
  }

  // --- The stages under the scheduler (Pipeline.cpp) ---
  // Every encoded audio and video output stream with a source is a node of
  // the scheduler: on a thread of its own (the pipeline) or run inline on the
  // job's thread (the one-thread order), handed its frames the same way.
  // No lock is shared by the job's thread and the stages: a chain touches
  // only its own members and reaches the job through its links, each safe
  // from any thread (the scheduler's push, atomics, locks of their own).
  // FPipelined, FNodeOf and the muxer tables are set before the nodes start
  // and cleared after they are joined, by the job's thread.
  bool FPipelined = false;
  std::vector<int> FNodeOf;  // by output stream: its node, -1 for none
  // The muxers: a node per output file (join mode: output 0's only), one
  // queue stream per output stream that goes into it.
  std::vector<int> FMuxerOf;        // by output file: its muxer node, -1 for none
  std::vector<int> FMuxStreamOf;    // by output stream: its stream in that node
  std::vector<char> FMuxPublishes;  // by output stream: its clock is what write_packet hands over (copies, subtitles)
  // Something that reads one stream's clock from another's stage, or goes
  // from one input to the next (join mode, -isync, a -map sync stream other
  // than the source); empty for none.
  std::string shared_clock_reason() const;
  // Why the stages cannot have threads of their own: -pipeline 0, a shared
  // clock, one usable core. Empty: they can.
  std::string one_thread_reason() const;
  // Why the readers and decoders are not stages of their own: what must see
  // the inputs in one order (a shared clock, a -filter_complex graph fed by
  // several decoders, -shortest's end, the input hooks, whose stop ends
  // every stream where the one-thread order would).
  // Empty: they are (on threads when the stages are).
  std::string read_inline_reason() const;
  std::vector<int> FDecoderOf;  // by input stream: its decoder node, -1 for none
  // Makes the nodes (decoders, encode chains, muxers), the readers and the
  // output clocks and starts the scheduler (logging which order runs and why).
  void start_stages();
  // Drains every decoder (on its node) and joins the decoder nodes.
  void finish_decoders();
  // Ends the encode nodes' streams and waits for them (what they drain
  // still goes to the muxers); rethrows the first failure.
  void finish_stages();
  // Then every muxer's streams: the bitstream filters give up what they
  // hold and the trailers are written; waits for the muxers and forgets
  // every node; rethrows the first failure.
  void finish_muxers();
  // Drops what is queued and waits for the nodes (a failed run; the end of
  // every run).
  void abort_stages() noexcept;
  // Gives output stream index's chain what it takes of the settings and of
  // its input, and its links to the job (the muxer of that stream). The
  // links point at this run: nothing feeds a chain once it has ended.
  void bind_chain(int index);
  // The frames an output stream has given: its chain's when encoded.
  static int frames_of(const TOutputStream& ost) {
    return ost.encoding_needed ? ost.coder->report.frames.load() : static_cast<int>(ost.frame_number.Get());
  }
  // The clock an encoded stream keeps in step with: the time of the frame in
  // hand, or the clock of the input named by -map's sync stream.
  std::int64_t sync_clock(const TOutputStream& ost, std::int64_t frameTime) const {
    return ost.sync_ist >= 0 && ost.sync_ist != ost.source_index
               ? Finput_streams[static_cast<std::size_t>(ost.sync_ist)].pts
               : frameTime;
  }
  // The -vstats file (the engine's setting): opened with the first line; its
  // own lock, as several chains write into it.
  std::mutex FVstatsLock;
  std::atomic<bool> FShowDupOrDrop{false};  // a chain duplicated or dropped a picture
  // Hands a frame (a new reference) of duration microseconds at time to ost's
  // node, and publishes how far ost has been fed.
  void hand_frame(TOutputStream& ost, const AVFrame* frame, std::int64_t time, std::int64_t duration, int quality);
  // Tells ost's node that its source has ended.
  void hand_source_end(TOutputStream& ost, std::int64_t time);
  // Every output stream of output file file takes nothing more (and is past
  // its recording time when pastRecordingTime).
  void end_file_outputs(int file, bool pastRecordingTime);

  // --- Progress (Progress.cpp): the run gathers the figures, the reporter
  // makes the line.
  void report_progress(int file_index, bool is_last_report, std::int64_t timer_start, std::int64_t cur_time);
  TProgressReporter FReporter;
};

}  // namespace qv
