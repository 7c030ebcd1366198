#include "merge/Loudness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/FFUtils.h"
#include "engine/FilterGraphs.h"
#include "merge/LoudnessMeter.h"
#include "merge/MergeMix.h"
#include "runtime/AvHandles.h"
#include "sync/MonoSound.h"
#include "sync/SoundReader.h"

namespace qv {
namespace {

constexpr double kSilent = -std::numeric_limits<double>::infinity();
constexpr double kNever = std::numeric_limits<double>::infinity();

using TStop = sync::TStopState;

// Frames from one thread to another: the ducker's key from the own sound's
// graph to the music's, or decoded sound to its graph. A few frames at most
// wait in it, and each side is woken by the batch, not by the frame: a
// wake-up per frame costs as much as the frame's filtering.
class TFrameLink {
 public:
  // False once the taker wants no more.
  bool Put(AvFrame frame) {
    std::unique_lock g(FLock);
    if (!FClosed && FFrames.size() >= kFrames) {
      ++FGiverWaits;
      FGiver.wait(g, [&] { return FClosed || FFrames.size() <= kFrames / 2; });
      --FGiverWaits;
    }
    if (FClosed) return false;
    FFrames.push_back(std::move(frame));
    if (FTakerWaits > 0 && FFrames.size() >= kBatch) FTaker.notify_one();
    return true;
  }
  // The giver has no more.
  void End() {
    const std::lock_guard g(FLock);
    FEnded = true;
    FTaker.notify_all();
  }
  // Nothing more passes.
  void Close() {
    const std::lock_guard g(FLock);
    FClosed = true;
    FFrames.clear();
    FGiver.notify_all();
    FTaker.notify_all();
  }
  // False at the end, or once closed.
  bool Take(AvFrame& frame) {
    std::unique_lock g(FLock);
    if (FFrames.empty() && !FEnded && !FClosed) {
      ++FTakerWaits;
      FTaker.wait(g, [&] { return FEnded || FClosed || FFrames.size() >= kBatch; });
      --FTakerWaits;
    }
    if (FFrames.empty() || FClosed) return false;
    frame = std::move(FFrames.front());
    FFrames.pop_front();
    if (FGiverWaits > 0 && FFrames.size() <= kFrames / 2) FGiver.notify_one();
    return true;
  }

 private:
  static constexpr std::size_t kFrames = 32, kBatch = 8;
  std::mutex FLock;
  std::condition_variable FGiver, FTaker;
  std::deque<AvFrame> FFrames;
  int FGiverWaits = 0, FTakerWaits = 0;
  bool FEnded = false, FClosed = false;
};

// One input of a measurement graph: a buffer source fed frame by frame, its
// times on the merge's timeline.
class TBranchInput {
 public:
  virtual ~TBranchInput() = default;
  virtual std::string SourceArgs() const = 0;
  // Feeds the source its next frame; at the end the source is ended. An error
  // text in `error`.
  virtual void Step(std::string& error) = 0;
  // Ends the source before the input's own end: nothing after it counts.
  virtual void Finish() { End(); }

  virtual std::string Name() const = 0;
  AVFilterContext* Source = nullptr;  // owned by the graph
  double Position = 0;                // where the last frame ended, seconds
  bool Ended = false;

 protected:
  void End() {
    Ended = true;
    Position = kNever;
    if (av::av_buffersrc_add_frame_flags(Source, nullptr, 0) < 0) {}  // ending an ended source changes nothing
  }
};

std::string SourceArgsOf(int rate, AVSampleFormat format, const AVChannelLayout& from) {
  AVChannelLayout layout{};
  av::av_channel_layout_copy(&layout, &from);
  if (layout.nb_channels == 0) av::av_channel_layout_default(&layout, 1);
  NamedLayout(layout);
  std::string args = AbufferArgs(format, rate, layout);
  av::av_channel_layout_uninit(&layout);
  return args;
}

// One sound stream of a file, shifted by the delay, and read again from the
// start while a looped track has not yet reached `LoopUntil`. Decoded by the
// thread that feeds the graph, or ahead of it on a thread of its own.
class TSoundInput final : public TBranchInput {
 public:
  ~TSoundInput() override { FAhead.Close(); }
  std::string Open(const std::string& file, int stream, TStop& stop) { return FReader.Open(file, stream, stop); }
  int Rate() const { return FReader.Decoder()->sample_rate; }
  double Length() const { return FReader.Length(); }
  std::string Name() const override { return FReader.File(); }
  std::string SourceArgs() const override {
    const AVCodecContext* dec = FReader.Decoder();
    return SourceArgsOf(dec->sample_rate, dec->sample_fmt, dec->ch_layout);
  }

  // Decodes on a thread of its own from now on; the stop state the input was
  // opened with is then that thread's alone.
  void DecodeAhead() {
    FDecoder = std::jthread([this] {
      try {
        for (AvFrame frame = NewFrame(); Decode(frame.get(), FAheadError); frame = NewFrame())
          if (!FAhead.Put(std::move(frame))) break;
      } catch (const std::exception& e) {
        FAheadError = e.what();
      }
      FAhead.End();
    });
  }

  void Step(std::string& error) override {
    if (Ended) return;
    AvFrame taken;
    AVFrame* frame = FFrame.get();
    if (FDecoder.joinable()) {
      if (!FAhead.Take(taken)) {
        FDecoder.join();  // it has ended: its error is ours now
        error = FAheadError;
        return End();
      }
      frame = taken.get();
    } else if (!Decode(frame, error)) {
      return End();
    }
    Position = static_cast<double>(frame->pts + frame->nb_samples) / frame->sample_rate;
    if (const int ret = av::av_buffersrc_add_frame_flags(Source, frame, 0); ret < 0)
      error = ErrorText(FReader.File() + ": the sound changes its format midway and cannot be measured", ret);
    av::av_frame_unref(frame);
  }

  void Finish() override {
    FAhead.Close();
    End();
  }

  double Offset = 0;     // the delay, seconds
  double LoopUntil = 0;  // looped while short of this; 0: played once

 private:
  // The next frame, its pts on the merge's timeline in 1/rate; false at the
  // end, on a stop or on an error (in `error`).
  bool Decode(AVFrame* frame, std::string& error) {
    for (;;) {
      if (FReader.Next(frame, error)) break;
      if (!error.empty() || FReader.Stopped()) return false;
      if (!(FLoopEnd > FLoopStart && FAt < LoopUntil && FSent > 0)) return false;
      FShift += FLoopEnd - FLoopStart;
      if (!FReader.Rewind()) return false;
    }
    const double own = FReader.Seconds(frame, FNext);
    if (FSent == 0 && FShift == 0) FLoopStart = own;
    const double length = static_cast<double>(frame->nb_samples) / frame->sample_rate;
    FNext = own + length;
    FLoopEnd = std::max(FLoopEnd, FNext);
    const double at = own + FShift + Offset;
    FAt = at + length;
    frame->pts = std::llround(at * frame->sample_rate);
    NamedLayout(frame->ch_layout);
    ++FSent;
    return true;
  }

  sync::TSoundReader FReader;
  AvFrame FFrame = NewFrame();
  double FShift = 0, FNext = 0, FLoopStart = 0, FLoopEnd = 0, FAt = 0;
  long long FSent = 0;
  TFrameLink FAhead;
  std::string FAheadError;  // the decoding thread's, read after it ended
  std::jthread FDecoder;    // last: joined before the rest goes
};

// The ducker's key as the own sound's graph gives it: planar float stereo at
// the music's rate, its times already on the merge's timeline.
class TKeyInput final : public TBranchInput {
 public:
  TKeyInput(TFrameLink& link, int rate) : FLink(link), FRate(rate) {}
  std::string Name() const override { return "the ducker's key"; }
  std::string SourceArgs() const override {
    AVChannelLayout stereo{};
    av::av_channel_layout_default(&stereo, 2);
    return SourceArgsOf(FRate, AV_SAMPLE_FMT_FLTP, stereo);
  }
  void Step(std::string& error) override {
    AvFrame frame;
    if (Ended) return;
    if (!FLink.Take(frame)) return Finish();
    Position = static_cast<double>(frame->pts + frame->nb_samples) / FRate;
    if (const int ret = av::av_buffersrc_add_frame_flags(Source, frame.get(), 0); ret < 0)
      error = ErrorText("The level measurement cannot take the ducker's key", ret);
  }
  void Finish() override {
    FLink.Close();
    End();
  }

 private:
  TFrameLink& FLink;
  int FRate;
};

// One graph of the measurement with its inputs and meters, run by one
// thread; its "key" output, if any, goes to another thread's graph.
class TBranch {
 public:
  std::map<std::string, TLoudnessMeter> Meters;
  TFrameLink* KeyOut = nullptr;

  std::string Link(const std::string& text, const std::map<std::string, TBranchInput*>& inputs) {
    FGraph.reset(av::avfilter_graph_alloc());
    if (!FGraph) throw std::bad_alloc();
    FGraph->nb_threads = 1;  // the other graph has the other core
    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    int ret = av::avfilter_graph_parse2(FGraph.get(), text.c_str(), &ins, &outs);
    AvFilterInOut inList(ins), outList(outs);
    if (ret < 0) return ErrorText("Cannot make the level measurement's filters", ret);
    for (AVFilterInOut* in = ins; in != nullptr; in = in->next) {
      const std::string name = in->name ? in->name : "";
      const auto found = inputs.find(name);
      if (found == inputs.end()) return "The level measurement's filters want an unknown input " + name + ".";
      TBranchInput* input = found->second;
      if ((ret = av::avfilter_graph_create_filter(&input->Source, av::avfilter_get_by_name("abuffer"), name.c_str(),
                                                  input->SourceArgs().c_str(), nullptr, FGraph.get())) < 0 ||
          (ret = av::avfilter_link(input->Source, 0, in->filter_ctx, static_cast<unsigned>(in->pad_idx))) < 0)
        return ErrorText(input->Name() + ": cannot take its sound into the level measurement", ret);
      FInputs.push_back(input);
    }
    for (AVFilterInOut* out = outs; out != nullptr; out = out->next) {
      const std::string name = out->name ? out->name : "";
      AVFilterContext* sink = nullptr;
      if ((ret = av::avfilter_graph_create_filter(&sink, av::avfilter_get_by_name("abuffersink"), name.c_str(), nullptr,
                                                  nullptr, FGraph.get())) < 0 ||
          (ret = av::avfilter_link(out->filter_ctx, static_cast<unsigned>(out->pad_idx), sink, 0)) < 0)
        return ErrorText("Cannot end the level measurement's filters", ret);
      (name == "key" ? FKeySink : FSinks[name]) = sink;
      if (name != "key") Meters[name];
    }
    for (const auto& [name, input] : inputs)
      if (input->Source == nullptr) return "The level measurement's filters take no input " + name + ".";
    if ((ret = av::avfilter_graph_config(FGraph.get(), nullptr)) < 0)
      return ErrorText("Cannot set up the level measurement's filters", ret);
    return {};
  }

  // Feeds the input that is behind, so that the filters hold little, until
  // every input ended or passed `until` (0: none) by half a second. Empty, or
  // what went wrong; a stop ends it early.
  std::string Run(TStop& stop, double until, const std::function<void()>& stepped) {
    std::string error = Feed(stop, until, stepped);
    return error.empty() && !Collect() ? kUnmetered : error;
  }

  // Where the inputs are, seconds: the least of them.
  double Reached() const {
    double at = kNever;
    for (const TBranchInput* in : FInputs) at = std::min(at, in->Position);
    return at;
  }

 private:
  static constexpr const char* kUnmetered = "The level measurement's filters give samples it cannot meter.";

  std::string Feed(TStop& stop, double until, const std::function<void()>& stepped) {
    for (int steps = 0;; ++steps) {
      TBranchInput* next = nullptr;
      for (TBranchInput* in : FInputs)
        if (!in->Ended && (next == nullptr || in->Position < next->Position)) next = in;
      if (next == nullptr) break;
      if (until > 0 && next->Position > until + 0.5) {
        next->Finish();
        continue;
      }
      if ((steps & 15) == 0 && stop.Check()) return {};
      std::string error;
      next->Step(error);
      if (!error.empty()) return error;
      if (!Collect()) return kUnmetered;
      if (stepped) stepped();
    }
    return {};
  }

  // Every frame waiting in the sinks, metered or passed on; false when a
  // meter's frame is not planar float.
  bool Collect() {
    bool ok = true;
    for (auto& [name, sink] : FSinks) {
      TLoudnessMeter& meter = Meters[name];
      const AVRational tb = av::av_buffersink_get_time_base(sink);
      while (av::av_buffersink_get_frame(sink, FFrame.get()) >= 0) {
        ok = meter.Add(FFrame.get(), tb) && ok;
        av::av_frame_unref(FFrame.get());
      }
    }
    if (FKeySink == nullptr) return ok;
    const AVRational tb = av::av_buffersink_get_time_base(FKeySink);
    for (AvFrame frame = NewFrame(); av::av_buffersink_get_frame(FKeySink, frame.get()) >= 0; frame = NewFrame()) {
      if (KeyOut == nullptr) continue;
      frame->pts = av::av_rescale_q(frame->pts, tb, AVRational{1, frame->sample_rate});
      if (!KeyOut->Put(std::move(frame))) KeyOut = nullptr;
    }
    return ok;
  }

  AvFilterGraph FGraph;
  std::vector<TBranchInput*> FInputs;
  std::map<std::string, AVFilterContext*> FSinks;
  AVFilterContext* FKeySink = nullptr;
  AvFrame FFrame = NewFrame();
};

// The blocks up to the output's end, when the merge ends with the picture.
std::vector<double> Cut(std::vector<double> powers, const TMergeSettings& settings, const TMergeStreams& streams) {
  // Block j spans 0.1 j to 0.1 j + 0.4 s.
  if (settings.Length != TLength::lnLonger && streams.VDurationUs > 0)
    powers.resize(std::min(powers.size(), static_cast<std::size_t>(std::max<std::int64_t>(streams.VDurationUs / 100000 - 3, 1))));
  return powers;
}

double Finite(double db) { return std::isfinite(db) ? db : 0.0; }

}  // namespace

double GatedLoudness(const std::vector<double>& momentary) {
  std::vector<double> powers;
  powers.reserve(momentary.size());
  for (double m : momentary) powers.push_back(LoudnessPower(m));
  return PowerLoudness(GatedPower(powers));
}

TLevelResult MeasureMergeLevels(const std::string& video, const std::string& audio, const TMergeSettings& settings,
                                const TMergeStreams& streams, std::function<bool()> stopped,
                                std::function<void(double)> progress) {
  TLevelResult result;
  // The own sound's graph runs on a thread of its own, the music's on the
  // caller's; either one's failure stops the other.
  std::atomic<bool> userStop{false}, failed{false};
  const sync::TStopPoll poll = [&] {
    if (stopped && stopped()) userStop = true;
    return userStop.load() || failed.load();
  };
  TStop ownStop{&poll}, musicStop{&poll}, musicReadStop{&poll};
  auto fail = [&](const std::string& text) {
    result.Stopped = userStop.load() || (stopped && stopped());
    result.Error = result.Stopped ? std::string() : text;
    return result;
  };

  TSoundInput music;
  if (std::string e = music.Open(audio, streams.A, musicReadStop); !e.empty()) return fail(e);
  music.Offset = settings.AudioDelayMs / 1000.0;
  const double videoEnd = streams.VDurationUs > 0 ? static_cast<double>(streams.VDurationUs) / 1e6 : 0.0;
  if (settings.Length == TLength::lnLoop && videoEnd > 0) music.LoopUntil = videoEnd;
  // As the music leaves its chain: the drift's ends at 48 kHz.
  const int musicRate = settings.AudioDriftPpm != 0 ? 48000 : music.Rate();

  // The own sound, and the video's other sound tracks when a target applies
  // to them too.
  TSoundInput own;
  std::vector<std::unique_ptr<TSoundInput>> extras;
  std::map<std::string, TBranchInput*> ownInputs;
  if (streams.VA >= 0) {
    if (std::string e = own.Open(video, streams.VA, ownStop); !e.empty()) return fail(e);
    ownInputs["own"] = &own;
  }
  if (settings.LoudnessLufs != 0 && settings.KeepExtraTracks) {
    for (const TExtraTrack& x : streams.Extras) {
      if (x.Subtitle) continue;
      extras.push_back(std::make_unique<TSoundInput>());
      if (std::string e = extras.back()->Open(video, x.Index, ownStop); !e.empty()) return fail(e);
      ownInputs["x" + std::to_string(x.Index)] = extras.back().get();
    }
  }

  TFrameLink key;
  TKeyInput keyInput(key, musicRate);
  const TLevelGraphs rated = LevelGraphs(settings, streams, musicRate);
  TBranch ownBranch, musicBranch;
  std::map<std::string, TBranchInput*> musicInputs{{"music", &music}};
  if (rated.Music.find("[key]") != std::string::npos) musicInputs["key"] = &keyInput;
  if (std::string e = musicBranch.Link(rated.Music, musicInputs); !e.empty()) return fail(e);
  if (!rated.Own.empty()) {
    if (std::string e = ownBranch.Link(rated.Own, ownInputs); !e.empty()) return fail(e);
    ownBranch.KeyOut = &key;
  }

  double total = std::max(videoEnd, music.Length() + std::max(music.Offset, 0.0));
  if (music.LoopUntil > 0 || settings.Length == TLength::lnVideo) total = videoEnd;
  const double until = settings.Length != TLength::lnLonger ? videoEnd : 0.0;
  std::atomic<double> ownAt{rated.Own.empty() ? kNever : 0.0};
  std::string ownError, musicError;
  {
    // With two graphs the music's has the ducker and the most to do: its
    // decoding goes to a third thread. (Meters on threads of their own cost
    // more in hand-overs than they saved.)
    if (!rated.Own.empty()) music.DecodeAhead();
    std::jthread ownThread;
    if (!rated.Own.empty()) {
      ownThread = std::jthread([&] {
        try {
          ownError = ownBranch.Run(ownStop, until, [&] { ownAt = ownBranch.Reached(); });
        } catch (const std::exception& e) {
          ownError = e.what();
        }
        if (!ownError.empty()) failed = true;
        ownAt = kNever;
        key.End();
      });
    }
    double reported = -1;
    const auto stepped = [&] {
      if (!progress || total <= 0) return;
      const double at = std::min({musicBranch.Reached(), ownAt.load(), total});
      if (at / total - reported >= 0.01) progress(reported = std::clamp(at / total, 0.0, 1.0));
    };
    try {
      musicError = musicBranch.Run(musicStop, until, stepped);
    } catch (...) {
      // The own sound's thread stops before it is joined.
      failed = true;
      key.Close();
      throw;
    }
    if (!musicError.empty()) failed = true;
    key.Close();
  }
  if (!musicError.empty() || !ownError.empty()) return fail(!musicError.empty() ? musicError : ownError);
  if (userStop.load() || (stopped && stopped())) return fail({});

  const auto meter = [&](const std::string& name) -> const TLoudnessMeter& {
    static const TLoudnessMeter kNone;
    const auto in = [&](const TBranch& b) { return b.Meters.find(name) != b.Meters.end(); };
    return in(musicBranch) ? musicBranch.Meters.at(name) : in(ownBranch) ? ownBranch.Meters.at(name) : kNone;
  };
  const auto lufs = [&](const std::string& name) {
    return PowerLoudness(GatedPower(Cut(meter(name).Blocks(), settings, streams)));
  };
  result.HasOwn = streams.VA >= 0;
  result.Own = streams.VA >= 0 ? lufs("m_own") : kSilent;
  result.Music = lufs("m_music");
  result.Track1 = result.Music;
  result.Track2 = result.Own;
  TMixLevels& l = result.Levels;
  if (MixesSound(settings, streams)) {
    const double ownMix = lufs("m_ownmix");
    // The music as the mix takes it, against the own sound as the mix takes it.
    l.MusicGainDb = std::isfinite(ownMix) && std::isfinite(result.Music) ? ownMix + settings.MusicLevelDb - result.Music : 0;
    // The ducker's gain follows the own sound only, so the music's blocks
    // scale with its gain; the two sounds add up as powers.
    const double g = std::pow(10.0, l.MusicGainDb / 10);
    std::vector<double> mix = meter("m_ownmix").Blocks();
    const std::vector<double> duck = meter("m_duck").Blocks();
    mix.resize(std::max(mix.size(), duck.size()), 0.0);
    for (std::size_t i = 0; i < duck.size(); ++i) mix[i] += g * duck[i];
    result.Track1 = PowerLoudness(GatedPower(Cut(mix, settings, streams)));
  }
  if (settings.LoudnessLufs != 0) {
    l.Track1GainDb = Finite(settings.LoudnessLufs - result.Track1);
    l.Track2GainDb = Finite(settings.LoudnessLufs - result.Track2);
    for (const TExtraTrack& x : streams.Extras) {
      const std::string name = "m_x" + std::to_string(x.Index);
      l.ExtraGainDb.push_back(x.Subtitle || !ownBranch.Meters.contains(name) ? 0.0
                                                                          : Finite(settings.LoudnessLufs - lufs(name)));
    }
  }
  l.Measured = true;
  if (progress) progress(1.0);
  return result;
}

namespace {

std::string Level(double lufs) {
  char t[32];
  if (!std::isfinite(lufs)) return "silent";
  std::snprintf(t, sizeof t, "%.1f LUFS", lufs);
  return t;
}

std::string Gain(double db) {
  char t[32];
  std::snprintf(t, sizeof t, "%+.1f dB", db);
  return t;
}

}  // namespace

std::string LevelText(const TLevelResult& r, const TMergeSettings& settings) {
  std::string text = (r.HasOwn ? "own sound " + Level(r.Own) + ", " : "") + "music " + Level(r.Music);
  if (settings.Mix && std::isfinite(r.Own)) text += "; music " + Gain(r.Levels.MusicGainDb) + " in the mix";
  if (settings.LoudnessLufs != 0) {
    char target[32];
    std::snprintf(target, sizeof target, "%.0f LUFS", settings.LoudnessLufs);
    text += "; track 1 " + Gain(r.Levels.Track1GainDb);
    if (std::isfinite(r.Own) && settings.KeepOwnSound) text += ", track 2 " + Gain(r.Levels.Track2GainDb);
    text += std::string(" to ") + target;
  }
  return text;
}

std::string LevelTextZh(const TLevelResult& r, const TMergeSettings& settings) {
  auto level = [](double lufs) { return std::isfinite(lufs) ? Level(lufs) : std::string("无声"); };
  std::string text = (r.HasOwn ? "原声 " + level(r.Own) + "，" : "") + "音乐 " + level(r.Music);
  if (settings.Mix && std::isfinite(r.Own)) text += "；混合时音乐 " + Gain(r.Levels.MusicGainDb);
  if (settings.LoudnessLufs != 0) {
    text += "；第一音轨 " + Gain(r.Levels.Track1GainDb);
    if (std::isfinite(r.Own) && settings.KeepOwnSound) text += "，第二音轨 " + Gain(r.Levels.Track2GainDb);
    char target[48];
    std::snprintf(target, sizeof target, "，达到 %.0f LUFS", settings.LoudnessLufs);
    text += target;
  }
  return text;
}

}  // namespace qv
