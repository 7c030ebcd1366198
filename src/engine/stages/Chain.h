// What feeds one encoder and runs it: the base of an output stream's video
// or audio chain. A chain owns its encoder context, its counters and its
// statistics; what it needs of the input and of the settings is copied into
// it before the run, and it reaches the rest of the job only through its
// links: the muxer, the pause gate, the stop, the hook events, the -vstats
// file, the log and the failure.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/FFUtils.h"
#include "engine/SetupFailure.h"
#include "engine/sched/Scheduler.h"
#include "runtime/AvHandles.h"
#include "runtime/FFLog.h"
#include "runtime/FFmpegApi.h"

namespace qv {

class TFormatConverter;

// The rest of the job as a chain sees it. Set before the run (join mode
// sets them again for each group).
struct TChainLinks {
  const TLogSender* sender = nullptr;  // the log lines' sender
  // An encoded packet, in the muxer stream's time base, to the stream's muxer.
  std::function<void(AVPacket*)> mux;
  std::function<void()> pauseGate;
  const std::atomic<bool>* stop = nullptr;
  // A picture about to be encoded: the output hooks, if any (converted: the
  // chain's converter holds the picture), then the post hooks and preview.
  std::function<void(AVFrame* picture, TFormatConverter& converter, bool& converted, int frame, std::int64_t pts)>
      outputHooks;
  std::function<void(const AVFrame* picture, TFormatConverter& converter, bool converted, int frame,
                     std::int64_t pts)>
      postHooks;
  // One line of the -vstats file, told what all video packets came to.
  std::function<void(const std::function<std::string(std::int64_t videoBytes)>& line)> vstats;
  // The clock a stream synced by -map to another input keeps in step with;
  // empty: the frame's own time.
  std::function<std::int64_t(std::int64_t frameTime)> syncClock;
  // Somebody saw a duplicate or a drop (the progress line says so once).
  std::function<void()> dupOrDrop;
  // Fails the job with text (the job's message); expected to throw.
  std::function<void(const std::string& text)> fail;
};

// What a chain takes of the settings and of its input, copied before the run.
struct TChainSettings {
  int file_index = 0;
  int stream_index = 0;             // the muxer stream's
  AVRational mux_time_base{1, 1};   // the muxer stream's
  std::int64_t file_start_time = 0;
  std::int64_t max_frames = kUnlimited;
  // The input that feeds it (a graph's first picture input for a
  // -filter_complex output).
  int ist_file_index = 0;
  int ist_stream_index = 0;
  AVRational ist_time_base{0, 1};
  AVRational ist_avg_frame_rate{0, 0};
  std::int64_t ist_start_time = kNoPts;
  // Video.
  int video_sync_method = 1;  // resolved against the muxer's flags
  bool same_quant = false;
  int top_field_first = -1;
  float frame_aspect_ratio = 0;
  std::vector<std::int64_t> forced_kf_pts;  // in the encoder's time base
  bool vstats = false;
  // Audio.
  int audio_sync_method = 0;
  float audio_drift_threshold = 0.1f;
  std::array<int, 16> audio_channels_map{};
  int audio_channels_mapped = 0;
  float rematrix_volume = 1.0f;
  std::string avfilter;                        // -af, for a graph made again
  std::int64_t recording_time = kUnlimited;    // the file's -t: how far a drained -af graph may give
};

// What a chain has done, written by the chain and read by the progress on
// the job's thread.
struct TChainReport {
  std::atomic<int> frames{0};
  std::atomic<std::int64_t> payload_bytes{0};
  std::atomic<std::int64_t> header_bytes{0};
  std::atomic<std::int64_t> dup{0};
  std::atomic<std::int64_t> drop{0};
  // The encoder's statistics of its last packet (quality side data).
  std::atomic<bool> has_coded_frame{false};
  std::atomic<int> coded_quality{0};
  std::atomic<int> coded_pict_type{0};
  std::array<std::atomic<std::uint64_t>, 4> coded_error{};
};

class TEncoderChain {
 public:
  TEncoderChain() = default;
  virtual ~TEncoderChain() = default;
  TEncoderChain(const TEncoderChain&) = delete;
  TEncoderChain& operator=(const TEncoderChain&) = delete;

  void Bind(TChainSettings settings, TChainLinks links);
  const TChainSettings& Settings() const { return FSettings; }

  // A decoded frame (time: the input clock, microseconds; quality: the
  // decoder's, for -sameq).
  virtual void Push(const AVFrame* frame, std::int64_t time, int quality);
  // The source ended: a graph gives up what it holds.
  virtual void EndSource(std::int64_t time);
  // The encoder gives up what it holds (once; join mode's reopened encoder again).
  virtual void Drain();
  // Seconds of the stream handed to its encoder; negative when it has no clock.
  virtual double EncodedSeconds() const { return -1; }

  // Two-pass encoding: pass 2 reads the statistics file into the encoder's
  // context, pass 1 opens it for the chain to write (H.264 encoders keep
  // their own). The file is "<prefix>-<index>.log". At set-up.
  TSetupFailure open_pass_log(const std::optional<std::string>& prefix, int index);

  // The encoder context (or a copy's parameters holder).
  AvCodecContext enc_ctx;
  int encoder_flushed = 0;
  // Pass-1 statistics.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logfile{nullptr, &std::fclose};
  TChainReport report;

 protected:
  // Every packet the encoder has after one send (or the drain), to the muxer.
  void ReceivePackets(const char* failure);
  void WriteEncodedPacket(AVPacket* pkt);
  virtual void WriteStats(int frameSize) { static_cast<void>(frameSize); }
  [[noreturn]] void Fail(const std::string& text);
  void Log(TLogLevel level, const std::string& text) const;
  std::int64_t SyncClock(std::int64_t frameTime) const {
    return FLinks.syncClock ? FLinks.syncClock(frameTime) : frameTime;
  }

  TChainSettings FSettings;
  TChainLinks FLinks;
};

// A chain as a node of the scheduler.
class TChainNode final : public TNode {
 public:
  explicit TChainNode(std::shared_ptr<TEncoderChain> chain) : FChain(std::move(chain)) {}
  void Take(int stream, TStageItem& item) override;
  void Finish(int stream) override;

 private:
  std::shared_ptr<TEncoderChain> FChain;
};

}  // namespace qv
