#include "merge/Loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include "engine/FFUtils.h"
#include "merge/MergeMix.h"
#include "runtime/AvHandles.h"
#include "sync/MonoSound.h"

namespace qv {
namespace {

constexpr double kSilent = -std::numeric_limits<double>::infinity();

double Power(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10); }
double Lufs(double power) { return power > 0 ? -0.691 + 10 * std::log10(power) : kSilent; }

double GatedPower(const std::vector<double>& powers) {
  const double absolute = Power(-70);
  double sum = 0;
  int n = 0;
  for (double p : powers)
    if (p > absolute) sum += p, ++n;
  if (n == 0) return 0;
  const double relative = sum / n / 10;  // -10 LU
  sum = 0;
  n = 0;
  for (double p : powers)
    if (p > absolute && p > relative) sum += p, ++n;
  return n == 0 ? 0 : sum / n;
}

using TStop = sync::TStopState;

// One sound stream decoded into one buffer source of the graph, its times on
// the merge's timeline: shifted by the delay, and read again from the start
// while a looped track has not yet reached `LoopUntil`.
class TSoundInput {
 public:
  std::string Open(const std::string& file, int stream, TStop& stop) {
    FFile = file;
    FFmt.reset(av::avformat_alloc_context());
    if (!FFmt) throw std::bad_alloc();
    FFmt->interrupt_callback = {&sync::StopInterrupt, &stop};
    AVFormatContext* raw = FFmt.release();  // freed by the library when it fails
    int ret = av::avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
    FFmt.reset(raw);
    if (ret < 0) return ErrorText("Cannot open " + file, ret);
    if ((ret = av::avformat_find_stream_info(FFmt.get(), nullptr)) < 0)
      return ErrorText("Cannot read the streams of " + file, ret);
    if (stream < 0 || stream >= static_cast<int>(FFmt->nb_streams) ||
        FFmt->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
      return file + ": stream #" + std::to_string(stream) + " is not sound.";
    FStream = stream;
    for (unsigned i = 0; i < FFmt->nb_streams; ++i)
      if (static_cast<int>(i) != stream) FFmt->streams[i]->discard = AVDISCARD_ALL;
    const AVStream* st = FFmt->streams[stream];
    const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return file + ": no decoder for " + av::avcodec_get_name(st->codecpar->codec_id) + ".";
    FDec.reset(av::avcodec_alloc_context3(codec));
    if (!FDec) throw std::bad_alloc();
    if ((ret = av::avcodec_parameters_to_context(FDec.get(), st->codecpar)) < 0 ||
        (ret = av::avcodec_open2(FDec.get(), codec, nullptr)) < 0)
      return ErrorText(file + ": cannot open the sound decoder", ret);
    FDec->pkt_timebase = st->time_base;
    FFileStart = FFmt->start_time != AV_NOPTS_VALUE ? static_cast<double>(FFmt->start_time) / AV_TIME_BASE : 0.0;
    if (st->duration > 0)
      Length = static_cast<double>(st->duration) * av_q2d(st->time_base);
    else if (FFmt->duration > 0)
      Length = static_cast<double>(FFmt->duration) / AV_TIME_BASE;
    return {};
  }

  bool Opened() const { return FDec != nullptr; }
  int Rate() const { return FDec ? FDec->sample_rate : 0; }

  // The buffer source's arguments, from the decoder as it opened.
  std::string SourceArgs() const {
    char layout[128] = "";
    AVChannelLayout l{};
    if (FDec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || FDec->ch_layout.nb_channels == 0)
      av::av_channel_layout_default(&l, std::max(FDec->ch_layout.nb_channels, 1));
    else
      av::av_channel_layout_copy(&l, &FDec->ch_layout);
    av::av_channel_layout_describe(&l, layout, sizeof layout);
    av::av_channel_layout_uninit(&l);
    return "time_base=1/" + std::to_string(FDec->sample_rate) + ":sample_rate=" + std::to_string(FDec->sample_rate) +
           ":sample_fmt=" + SampleFmtName(FDec->sample_fmt) + ":channel_layout=" + layout;
  }

  // Reads one packet and sends what it decodes; false at the end (the source
  // then ended). An error text in `error`.
  bool Step(std::string& error) {
    if (Ended) return false;
    AvPacket pkt = NewPacket();
    const int ret = av::av_read_frame(FFmt.get(), pkt.get());
    if (ret < 0 && ret != AVERROR_EOF && FSent == 0) {
      error = ErrorText("Cannot read " + FFile, ret);
      return false;
    }
    if (ret < 0) {
      // The end, or a damaged tail: what came before still measures.
      av::avcodec_send_packet(FDec.get(), nullptr);
      if (!Drain(error)) return false;
      if (FLoopEnd > FLoopStart && Position < LoopUntil && FSent > 0) {
        FShift += FLoopEnd - FLoopStart;
        av::avcodec_flush_buffers(FDec.get());
        if (av::av_seek_frame(FFmt.get(), -1, FFmt->start_time != AV_NOPTS_VALUE ? FFmt->start_time : 0,
                              AVSEEK_FLAG_BACKWARD) >= 0)
          return true;
      }
      Ended = true;
      Position = std::numeric_limits<double>::infinity();
      if (av::av_buffersrc_add_frame_flags(Source, nullptr, 0) < 0) {}  // ending an ended source changes nothing
      return false;
    }
    if (pkt->stream_index == FStream) av::avcodec_send_packet(FDec.get(), pkt.get());  // a damaged one is skipped
    return Drain(error);
  }

  std::string FFile;
  AVFilterContext* Source = nullptr;  // owned by the graph
  double Offset = 0;                  // the delay, seconds
  double LoopUntil = 0;               // looped while short of this; 0: played once
  double Length = 0;                  // of one play, seconds; 0 unknown
  double Position = 0;                // where the last frame ended on the merge's timeline
  bool Ended = false;

 private:
  bool Drain(std::string& error) {
    AvFrame frame = NewFrame();
    int ret;
    while ((ret = av::avcodec_receive_frame(FDec.get(), frame.get())) == 0) {
      const AVRational tb = FFmt->streams[FStream]->time_base;
      const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      const double own = ts != AV_NOPTS_VALUE ? static_cast<double>(ts) * av_q2d(tb) - FFileStart : FNext;
      if (FSent == 0 && FShift == 0) FLoopStart = own;
      const double end = own + static_cast<double>(frame->nb_samples) / frame->sample_rate;
      FNext = end;
      FLoopEnd = std::max(FLoopEnd, end);
      const double at = own + FShift + Offset;
      Position = at + static_cast<double>(frame->nb_samples) / frame->sample_rate;
      frame->pts = std::llround(at * frame->sample_rate);
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int channels = frame->ch_layout.nb_channels;
        av::av_channel_layout_uninit(&frame->ch_layout);
        av::av_channel_layout_default(&frame->ch_layout, channels);
      }
      if ((ret = av::av_buffersrc_add_frame_flags(Source, frame.get(), 0)) < 0) {
        error = ErrorText(FFile + ": the sound changes its format midway and cannot be measured", ret);
        return false;
      }
      ++FSent;
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
      error = ErrorText(FFile + ": cannot decode the sound", ret);
      return false;
    }
    return true;
  }

  AvInputContext FFmt;
  AvCodecContext FDec;
  int FStream = -1;
  double FFileStart = 0, FShift = 0, FNext = 0, FLoopStart = 0, FLoopEnd = 0;
  long long FSent = 0;
};

// BS.1770 loudness of one sink's samples: K-weighted (a high shelf, then a
// high pass, designed for the samples' own rate) and summed over the
// channels into 100 ms parts; each 400 ms block is four parts in a row.
class TMeter {
 public:
  AVFilterContext* Sink = nullptr;  // owned by the graph

  // False for a frame that is not planar float (the graph's last filter
  // decides; LevelGraph ends each branch with it).
  bool Add(const AVFrame* f, AVRational timeBase) {
    if (f->format != AV_SAMPLE_FMT_FLTP) return false;
    if (FRate == 0) Start(f, timeBase);
    const int channels = std::min<int>(f->ch_layout.nb_channels, static_cast<int>(FState.size()));
    int i = 0;
    if (FSkip > 0) {
      i = static_cast<int>(std::min<long long>(FSkip, f->nb_samples));
      FSkip -= i;
    }
    // A run of samples up to the next part's end, channel by channel.
    while (i < f->nb_samples) {
      const int n = std::min(f->nb_samples - i, FPart - FCount);
      for (int c = 0; c < channels; ++c) {
        const float* x = reinterpret_cast<const float*>(f->extended_data[c]) + i;
        std::array<double, 4> z = FState[static_cast<std::size_t>(c)];
        double sum = 0;
        for (int j = 0; j < n; ++j) {
          const double y = FShelfB[0] * x[j] + z[0];
          z[0] = FShelfB[1] * x[j] - FShelfA[1] * y + z[1];
          z[1] = FShelfB[2] * x[j] - FShelfA[2] * y;
          const double k = y + z[2];  // high pass: b = 1, -2, 1
          z[2] = -2 * y - FPassA[1] * k + z[3];
          z[3] = y - FPassA[2] * k;
          sum += k * k;
        }
        FState[static_cast<std::size_t>(c)] = z;
        FSum += sum;
      }
      i += n;
      FCount += n;
      if (FCount == FPart) Close();
    }
    return true;
  }
  // The block powers (mean squares summed over the channels), every 100 ms.
  std::vector<double> Blocks() const {
    std::vector<double> blocks;
    for (std::size_t j = 0; j + 3 < FParts.size(); ++j)
      blocks.push_back((FParts[j] + FParts[j + 1] + FParts[j + 2] + FParts[j + 3]) / (4.0 * FPart));
    return blocks;
  }

 private:
  void Start(const AVFrame* f, AVRational timeBase) {
    FRate = f->sample_rate;
    FPart = std::max(FRate / 10, 1);
    FState.assign(static_cast<std::size_t>(std::max(f->ch_layout.nb_channels, 1)), {0, 0, 0, 0});
    // Its first sample's place on the timeline: silence before it, and
    // nothing of it before 0 (a skipped beginning).
    const double start = f->pts != AV_NOPTS_VALUE ? static_cast<double>(f->pts) * av_q2d(timeBase) : 0.0;
    const auto samples = std::llround(start * FRate);
    if (samples > 0) FParts.assign(static_cast<std::size_t>(samples / FPart), 0.0), FCount = static_cast<int>(samples % FPart);
    if (samples < 0) FSkip = -samples;
    const double pi = 3.14159265358979323846;
    double k = std::tan(pi * 1681.974450955533 / FRate);
    const double q = 0.7071752369554196, vh = std::pow(10.0, 3.999843853973347 / 20), vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1 + k / q + k * k;
    FShelfB = {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0};
    FShelfA = {1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    k = std::tan(pi * 38.13547087602444 / FRate);
    const double q2 = 0.5003270373238773;
    a0 = 1 + k / q2 + k * k;
    FPassA = {1, 2 * (k * k - 1) / a0, (1 - k / q2 + k * k) / a0};
  }
  void Close() {
    FParts.push_back(FSum);
    FSum = 0;
    FCount = 0;
  }

  int FRate = 0, FPart = 1, FCount = 0;
  long long FSkip = 0;
  double FSum = 0;
  std::array<double, 3> FShelfB{}, FShelfA{}, FPassA{};
  std::vector<std::array<double, 4>> FState;  // per channel: shelf z1 z2, high pass z1 z2
  std::vector<double> FParts;
};

// Every frame waiting in the sinks, metered; false when one is not planar float.
bool Collect(std::map<std::string, TMeter>& meters) {
  AvFrame frame = NewFrame();
  bool ok = true;
  for (auto& [name, meter] : meters) {
    const AVRational tb = av::av_buffersink_get_time_base(meter.Sink);
    while (av::av_buffersink_get_frame(meter.Sink, frame.get()) >= 0) {
      ok = meter.Add(frame.get(), tb) && ok;
      av::av_frame_unref(frame.get());
    }
  }
  return ok;
}

std::string LinkGraph(AVFilterGraph* graph, const std::string& text, std::map<std::string, TSoundInput*> inputs,
                      std::map<std::string, TMeter>& meters) {
  AVFilterInOut* ins = nullptr;
  AVFilterInOut* outs = nullptr;
  int ret = av::avfilter_graph_parse2(graph, text.c_str(), &ins, &outs);
  AvFilterInOut inList(ins), outList(outs);
  if (ret < 0) return ErrorText("Cannot make the level measurement's filters", ret);
  for (AVFilterInOut* in = ins; in != nullptr; in = in->next) {
    const std::string name = in->name ? in->name : "";
    TSoundInput* input = inputs.contains(name) ? inputs[name] : nullptr;
    if (input == nullptr) return "The level measurement's filters want an unknown input " + name + ".";
    if ((ret = av::avfilter_graph_create_filter(&input->Source, av::avfilter_get_by_name("abuffer"), name.c_str(),
                                                input->SourceArgs().c_str(), nullptr, graph)) < 0 ||
        (ret = av::avfilter_link(input->Source, 0, in->filter_ctx, static_cast<unsigned>(in->pad_idx))) < 0)
      return ErrorText(input->FFile + ": cannot take its sound into the level measurement", ret);
  }
  for (AVFilterInOut* out = outs; out != nullptr; out = out->next) {
    TMeter& meter = meters[out->name ? out->name : ""];
    if ((ret = av::avfilter_graph_create_filter(&meter.Sink, av::avfilter_get_by_name("abuffersink"), out->name,
                                                nullptr, nullptr, graph)) < 0 ||
        (ret = av::avfilter_link(out->filter_ctx, static_cast<unsigned>(out->pad_idx), meter.Sink, 0)) < 0)
      return ErrorText("Cannot end the level measurement's filters", ret);
  }
  for (const auto& [name, input] : inputs)
    if (input->Source == nullptr && input->Opened())
      return "The level measurement's filters take no input " + name + ".";
  if ((ret = av::avfilter_graph_config(graph, nullptr)) < 0)
    return ErrorText("Cannot set up the level measurement's filters", ret);
  return {};
}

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
  for (double m : momentary) powers.push_back(Power(m));
  return Lufs(GatedPower(powers));
}

TLevelResult MeasureMergeLevels(const std::string& video, const std::string& audio, const TMergeSettings& settings,
                                const TMergeStreams& streams, std::function<bool()> stopped,
                                std::function<void(double)> progress) {
  TLevelResult result;
  TStop stop{&stopped};
  auto fail = [&](const std::string& text) {
    result.Stopped = stop.Stopped;
    result.Error = stop.Stopped ? std::string() : text;
    return result;
  };
  TSoundInput own, music;
  std::vector<TSoundInput*> active;
  if (streams.VA >= 0) {
    if (std::string e = own.Open(video, streams.VA, stop); !e.empty()) return fail(e);
    active.push_back(&own);
  }
  if (std::string e = music.Open(audio, streams.A, stop); !e.empty()) return fail(e);
  active.push_back(&music);
  music.Offset = settings.AudioDelayMs / 1000.0;
  const double videoEnd = streams.VDurationUs > 0 ? static_cast<double>(streams.VDurationUs) / 1e6 : 0.0;
  if (settings.Length == TLength::lnLoop && videoEnd > 0) music.LoopUntil = videoEnd;

  // The video's other sound tracks, when a target applies to them too.
  std::vector<std::unique_ptr<TSoundInput>> extras;
  std::map<std::string, TSoundInput*> named{{"own", &own}, {"music", &music}};
  if (settings.LoudnessLufs != 0 && settings.KeepExtraTracks) {
    for (const TExtraTrack& x : streams.Extras) {
      if (x.Subtitle) continue;
      extras.push_back(std::make_unique<TSoundInput>());
      if (std::string e = extras.back()->Open(video, x.Index, stop); !e.empty()) return fail(e);
      active.push_back(extras.back().get());
      named["x" + std::to_string(x.Index)] = extras.back().get();
    }
  }

  AvFilterGraph graph(av::avfilter_graph_alloc());
  if (!graph) throw std::bad_alloc();
  graph->nb_threads = 1;  // it shares the machine with the merge's own threads
  std::map<std::string, TMeter> meters;
  // As the music leaves its chain: the drift's ends at 48 kHz.
  const int musicRate = settings.AudioDriftPpm != 0 ? 48000 : music.Rate();
  if (std::string e = LinkGraph(graph.get(), LevelGraph(settings, streams, musicRate), named, meters); !e.empty())
    return fail(e);

  // The reading goes on in the input that is behind, so that the mixing
  // filters hold little.
  double total = std::max(videoEnd, music.Length + std::max(music.Offset, 0.0));
  if (music.LoopUntil > 0 || settings.Length == TLength::lnVideo) total = videoEnd;
  double reported = -1;
  for (int steps = 0;; ++steps) {
    TSoundInput* next = nullptr;
    for (TSoundInput* in : active)
      if (!in->Ended && (next == nullptr || in->Position < next->Position)) next = in;
    if (next == nullptr) break;
    // Past the output's end nothing more counts.
    if (settings.Length != TLength::lnLonger && videoEnd > 0 && next->Position > videoEnd + 0.5) {
      if (av::av_buffersrc_add_frame_flags(next->Source, nullptr, 0) < 0) {}  // ending an ended source changes nothing
      next->Ended = true;
      continue;
    }
    if ((steps & 15) == 0 && stop.Check()) return fail({});
    std::string error;
    next->Step(error);
    if (!error.empty()) return fail(error);
    if (!Collect(meters)) return fail("The level measurement's filters give samples it cannot meter.");
    if (progress && total > 0) {
      double at = total;
      for (TSoundInput* in : active) at = std::min(at, in->Ended ? total : in->Position);
      if (at / total - reported >= 0.01) progress(reported = std::clamp(at / total, 0.0, 1.0));
    }
  }
  if (!Collect(meters)) return fail("The level measurement's filters give samples it cannot meter.");

  const auto lufs = [&](const char* name) { return Lufs(GatedPower(Cut(meters[name].Blocks(), settings, streams))); };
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
    std::vector<double> mix = meters["m_ownmix"].Blocks();
    const std::vector<double> duck = meters["m_duck"].Blocks();
    mix.resize(std::max(mix.size(), duck.size()), 0.0);
    for (std::size_t i = 0; i < duck.size(); ++i) mix[i] += g * duck[i];
    result.Track1 = Lufs(GatedPower(Cut(mix, settings, streams)));
  }
  if (settings.LoudnessLufs != 0) {
    l.Track1GainDb = Finite(settings.LoudnessLufs - result.Track1);
    l.Track2GainDb = Finite(settings.LoudnessLufs - result.Track2);
    for (const TExtraTrack& x : streams.Extras) {
      const std::string meter = "m_x" + std::to_string(x.Index);
      l.ExtraGainDb.push_back(x.Subtitle || !meters.contains(meter) ? 0.0
                                                                   : Finite(settings.LoudnessLufs - lufs(meter.c_str())));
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
