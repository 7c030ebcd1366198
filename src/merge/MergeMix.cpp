#include "merge/MergeMix.h"

#include <cstdio>

#include "merge/MusicChain.h"

namespace qv {
namespace {

// Both branches of a mix at the output's rate and layout; the pads make a
// delayed or late-starting sound keep its place, which amix, reading samples
// rather than times, would lose.
constexpr const char* kMixPrep = "aresample=44100:async=1:first_pts=0,aformat=sample_fmts=fltp:channel_layouts=stereo";
// Keyed by the own sound. The low threshold and ratio 20 drive the gain far
// down for anything louder than room noise; the dry share (1 - mix) then sets
// the depth, about 14 dB, whatever the speech's level, which is not known
// before the measurement that would need this graph already.
constexpr const char* kDucker = "sidechaincompress=threshold=0.002:ratio=20:attack=5:release=300:knee=2:mix=0.8";
// The ducker ends with either input: an own sound shorter than the music
// would cut the music off; silence after it lets the music play on.
constexpr const char* kKeyPad = "apad";
// 2 dB under full scale on the samples keeps the true peak of the encoded
// track below -1 dBTP; latency=1 keeps the track in time with the picture.
constexpr const char* kLimiter = "alimiter=limit=0.794:attack=5:release=50:level=0:latency=1";
// The own sound's track is MP2 when encoded, which holds two channels at
// most: the gain of more is set, and measured, on the downmix the encoder gets.
// (A list of layouts here would leave the limiter's link without one.)
std::string OwnTrackLayout(const TMergeStreams& streams) {
  return streams.VAChannels > 2 ? "aformat=channel_layouts=stereo," : "";
}
// The measurement meters the samples itself (K-weighted, at their own rate):
// planar float is all its sinks take.
constexpr const char* kMeter = "aformat=sample_fmts=fltp";

// The measurement's mix branches at the music's own rate: loudness does not
// depend on the rate, and only the own sound, if any, is then resampled.
std::string LevelPrep(int rate) {
  // A short resampling filter: the meter and the ducker's key need no more.
  return "aresample=" + std::to_string(rate > 0 ? rate : 44100) +
         ":async=1:first_pts=0:filter_size=8,aformat=sample_fmts=fltp:channel_layouts=stereo";
}

std::string Db(double db) {
  char t[32];
  std::snprintf(t, sizeof t, "%.2fdB", db);
  return t;
}

std::string Label(int file, int stream) { return "[" + std::to_string(file) + ":" + std::to_string(stream) + "]"; }

std::string Chain(const std::string& chain) { return chain.empty() ? std::string() : chain + ","; }

bool KeepsOwnTrack(const TMergeSettings& settings, const TMergeStreams& streams) {
  return streams.VA >= 0 && settings.KeepOwnSound;
}

}  // namespace

bool MixesSound(const TMergeSettings& settings, const TMergeStreams& streams) {
  return settings.Mix && streams.VA >= 0;
}

bool NeedsLevels(const TMergeSettings& settings, const TMergeStreams& streams) {
  return MixesSound(settings, streams) || settings.LoudnessLufs != 0;
}

TMixGraph MixGraph(const TMergeSettings& settings, const TMergeStreams& streams) {
  TMixGraph g;
  if (!NeedsLevels(settings, streams)) return g;
  const bool loud = settings.LoudnessLufs != 0;
  const TMixLevels& l = streams.Levels;
  const std::string music = Label(1, streams.A) + Chain(MusicChain(settings, streams)) + kMixPrep;
  const std::string finish = loud ? ",volume=" + Db(l.Track1GainDb) + "," + kLimiter : std::string();
  g.Track1 = "[qv_a1]";
  if (MixesSound(settings, streams)) {
    const std::string own = Label(0, streams.VA) + kMixPrep;
    g.Graph = music + ",volume=" + Db(l.MusicGainDb) + "[qv_mus];";
    if (settings.Duck) {
      g.Graph += own + ",asplit=2[qv_own][qv_sc];[qv_sc]" + kKeyPad + "[qv_key];[qv_mus][qv_key]" + kDucker + "[qv_duck];";
      g.Graph += "[qv_own][qv_duck]";
    } else {
      g.Graph += own + "[qv_own];[qv_own][qv_mus]";
    }
    g.Graph += "amix=inputs=2:duration=longest:normalize=0" + finish + g.Track1;
  } else {
    g.Graph = music + finish + g.Track1;
  }
  if (loud && KeepsOwnTrack(settings, streams)) {
    g.Track2 = "[qv_a2]";
    g.Graph += ";" + Label(0, streams.VA) + OwnTrackLayout(streams) + "volume=" + Db(l.Track2GainDb) + "," + kLimiter + g.Track2;
  }
  g.Extras.resize(streams.Extras.size());
  for (std::size_t i = 0; i < streams.Extras.size(); ++i) {
    const TExtraTrack& x = streams.Extras[i];
    if (!loud || x.Subtitle || !settings.KeepExtraTracks) continue;
    g.Extras[i] = "[qv_x" + std::to_string(x.Index) + "]";
    const double gain = i < l.ExtraGainDb.size() ? l.ExtraGainDb[i] : 0.0;
    g.Graph += ";" + Label(0, x.Index) + "volume=" + Db(gain) + "," + kLimiter + g.Extras[i];
  }
  return g;
}

// The video's other sound tracks, each metered on its own.
static std::string ExtraMeters(const TMergeSettings& settings, const TMergeStreams& streams) {
  std::string g;
  if (settings.LoudnessLufs == 0 || !settings.KeepExtraTracks) return g;
  for (const TExtraTrack& x : streams.Extras)
    if (!x.Subtitle) g += ";[x" + std::to_string(x.Index) + "]" + kMeter + "[m_x" + std::to_string(x.Index) + "]";
  return g;
}

TLevelGraphs LevelGraphs(const TMergeSettings& settings, const TMergeStreams& streams, int musicRate) {
  TLevelGraphs g;
  const std::string prep = LevelPrep(musicRate);
  g.Music = "[music]" + Chain(MusicChain(settings, streams)) + prep;
  if (streams.VA < 0) {
    g.Music += "[m_music]";
  } else if (!MixesSound(settings, streams)) {
    g.Music += "[m_music]";
    g.Own = "[own]" + OwnTrackLayout(streams) + kMeter + "[m_own]";
  } else {
    g.Music += ",asplit=2[m_music][qv_md];";
    g.Own = "[own]asplit=2[qv_o][qv_op];[qv_o]" + OwnTrackLayout(streams) + kMeter + "[m_own];[qv_op]" + prep;
    if (settings.Duck) {
      g.Own += ",asplit=2[m_ownmix][key]";
      g.Music += "[key]" + std::string(kKeyPad) + "[qv_k];[qv_md][qv_k]" + kDucker + "," + kMeter + "[m_duck]";
    } else {
      g.Own += "[m_ownmix]";
      g.Music += "[qv_md]anull[m_duck]";
    }
  }
  g.Own += ExtraMeters(settings, streams);
  if (g.Own.starts_with(";")) g.Own.erase(0, 1);
  return g;
}

std::string MixText(const TMergeSettings& settings, const TMergeStreams& streams) {
  if (!settings.Mix) return {};
  if (streams.VA < 0) return "mix: the video has no sound, so track 1 is the music alone";
  char t[160];
  std::snprintf(t, sizeof t, "mix: track 1 is the own sound with the music under it at %+.1f LU%s",
                settings.MusicLevelDb, settings.Duck ? ", ducked while the own sound is active" : "");
  return t;
}

std::string MixTextZh(const TMergeSettings& settings, const TMergeStreams& streams) {
  if (!settings.Mix) return {};
  if (streams.VA < 0) return "混合音轨：视频没有声音，第一音轨只有音乐";
  char t[200];
  std::snprintf(t, sizeof t, "混合音轨：第一音轨为视频原声，音乐在其下 %+.1f LU%s", settings.MusicLevelDb,
                settings.Duck ? "，有人声时音乐自动压低" : "");
  return t;
}

}  // namespace qv
