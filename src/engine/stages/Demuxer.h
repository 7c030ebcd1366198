// The reader of one input file: its packets, in order, onto the job's time
// line (-itsoffset, -ss, joins, -stream_loop passes, jumps), with the span
// read and the early-end text. What it needs of the settings and the streams
// is copied in at set-up (Configure), so one read step depends on nothing
// but the file and its own stream clocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/FFUtils.h"
#include "engine/SharedCount.h"
#include "runtime/AvHandles.h"
#include "runtime/CustomIO.h"
#include "runtime/FFBaseComponent.h"

namespace qv {

class TIoWatch;

// How the reader treats a jump in a stream's times (formats that may jump:
// MPEG transport and program streams).
struct TJumpRule {
  bool keep_times = false;   // -copyts: times are taken as they are
  double threshold_us = 0;   // -dts_delta_threshold, in microseconds
  const TLogSender* log_sender = nullptr;
};

// What the reader needs of one of its streams, copied at set-up.
struct TDemuxStream {
  AVRational time_base{0, 1};
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  double ts_scale = 1.0;  // -itsscale
  bool used = false;      // its packets are read for the job (others are read and dropped)
};

// A stream's clock as the job sees it, microseconds: where the packet or frame
// in hand starts and where the next is expected (kNoPts: not yet known).
struct TStreamClock {
  std::int64_t pts = 0;
  std::int64_t next_pts = kNoPts;
};

struct TDemuxer {
  enum class TStatus { Packet, TryAgain, End, Error };
  struct TStep {
    TStatus status = TStatus::Packet;
    int err = 0;  // End and Error: what the read gave (AVERROR_EOF at the end)
  };

  // Copies what reading needs of the settings and the file's streams.
  // mayLoop: -stream_loop applies (a join reads each file once).
  void Configure(const TJumpRule& rule, std::vector<TDemuxStream> streams, bool mayLoop);

  // One packet, its times fixed when its stream is used; a file at its end
  // starts over while -stream_loop asks it to. The jump rule goes by the
  // reader's own clock of each stream (where its packets were heading), so a
  // step reads nothing a decoder writes.
  TStep Step(AVPacket* pkt);
  // The reader's clock of the file's stream: the last used packet's decoding
  // time and where the next was expected (microseconds, the job's time line).
  const TStreamClock& Clock(int stream) const { return FClocks[static_cast<std::size_t>(stream)]; }

  // The next packet, stamped for the read time-out; the span read grows by
  // it. 0, or the library's error (AVERROR_EOF at the end).
  int ReadPacket(AVPacket* pkt);
  // A packet just read of the file's stream `stream`, onto the job's time
  // line: the file's offset, the stream's -itsscale, and the jump rule,
  // which may move the offset.
  void FixPacketTimes(int stream, AVPacket* pkt, const TStreamClock& clock);
  // -stream_loop: starts the file over, after the pass just read; false when
  // it cannot (or a pass holds nothing to repeat).
  bool Rewind();
  // Reading file `index` ended with err: the warning when that was before its
  // end ("Input #0 ended early, after ..."), else none.
  std::optional<std::string> EarlyEnd(int index, int err) const;

  std::shared_ptr<TIoWatch> watch;  // outlives io and ctx, which poll it
  // I/O of our own behind ctx->pb, if any: declared first, destroyed after ctx.
  std::unique_ptr<TCustomIO> io;
  AvInputContext ctx;
  TSharedCount eof_reached = 0;  // read by progress on other threads
  std::int64_t ts_offset = 0;
  int rate_emu = 0;
  int loop = 0;  // times still to read it again from the start; -1: for ever
  // Microseconds of container time: the earliest packet start and the
  // furthest packet end read (one pass of a looped input).
  std::int64_t read_start = kNoPts, read_end = kNoPts;

 private:
  TJumpRule FRule;
  std::vector<TDemuxStream> FStreams;
  std::vector<TStreamClock> FClocks;
  bool FMayLoop = true;
};

}  // namespace qv
