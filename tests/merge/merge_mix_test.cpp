// The mix rule without running it: the graph each choice gives, how the
// options map its outputs, and the gating of the level measurement.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "merge/Loudness.h"
#include "merge/MergeMix.h"
#include "merge/MergePlan.h"

namespace qv {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TMergeStreams Streams(bool sound) {
  TMergeStreams s{.V = 0, .VA = sound ? 1 : -1, .A = 0};
  s.Levels = {.Measured = true, .MusicGainDb = -7.5, .Track1GainDb = 2.25, .Track2GainDb = -1};
  return s;
}

// Which branches each choice builds, and which tracks leave through the graph.
TEST(MixGraph, EachChoiceBuildsItsBranches) {
  const struct {
    const char* name;
    TMergeSettings settings;
    bool sound;
    std::vector<std::string> has, hasNot;
    const char *track1, *track2;
  } cases[] = {
      {"plain", {}, true, {}, {"amix"}, "", ""},
      {"mix without own sound is the plain merge", {.Mix = true}, false, {}, {"amix"}, "", ""},
      {"mix, ducked",
       {.Mix = true},
       true,
       {"[1:0]aresample=44100:async=1:first_pts=0", "volume=-7.50dB[qv_mus]", "[0:1]aresample",
        "asplit=2[qv_own][qv_sc];[qv_sc]apad[qv_key];[qv_mus][qv_key]sidechaincompress", "[qv_own][qv_duck]amix=inputs=2:duration=longest:normalize=0[qv_a1]"},
       {"alimiter", "[qv_a2]"},
       "[qv_a1]",
       ""},
      {"mix, not ducked", {.Mix = true, .Duck = false}, true, {"[qv_own][qv_mus]amix"}, {"sidechaincompress"}, "[qv_a1]", ""},
      {"mix and a target",
       {.Mix = true, .LoudnessLufs = -14},
       true,
       {"normalize=0,volume=2.25dB,alimiter=", "level=0", "[qv_a1];[0:1]volume=-1.00dB,alimiter="},
       {},
       "[qv_a1]",
       "[qv_a2]"},
      {"a target without own sound", {.LoudnessLufs = -23}, false, {"[1:0]aresample", "volume=2.25dB,alimiter"}, {"[0:", "amix"}, "[qv_a1]", ""},
      {"a target, own sound dropped", {.KeepOwnSound = false, .LoudnessLufs = -16}, true, {"volume=2.25dB"}, {"[0:1]", "[qv_a2]"}, "[qv_a1]", ""},
      {"the drift starts the music's chain", {.AudioDriftPpm = 40, .Mix = true}, true, {"[1:0]aresample=48000,asetrate="}, {}, "[qv_a1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMixGraph g = MixGraph(c.settings, Streams(c.sound));
    for (const std::string& part : c.has) EXPECT_TRUE(Has(g.Graph, part)) << g.Graph;
    for (const std::string& part : c.hasNot) EXPECT_FALSE(Has(g.Graph, part)) << g.Graph;
    EXPECT_EQ(g.Track1, c.track1);
    EXPECT_EQ(g.Track2, c.track2);
    const std::string options = BuildMergeOptions(c.settings, Streams(c.sound), false, "/p");
    EXPECT_EQ(Has(options, "-filter_complex"), !g.Graph.empty()) << options;
    EXPECT_EQ(Has(options, "-map \"[qv_a1]\""), !g.Track1.empty()) << options;
    EXPECT_EQ(Has(options, "-map 1:0"), g.Track1.empty()) << options;
    EXPECT_EQ(Has(options, "-map \"[qv_a2]\""), !g.Track2.empty()) << options;
    // The drift goes either into the graph or onto the track, never both.
    if (c.settings.AudioDriftPpm != 0) {
      EXPECT_FALSE(Has(options, "-filter:a:0")) << options;
    }
  }
  // A 5.1 own sound is brought to the target as the MP2 track holds it: downmixed, and measured so.
  TMergeStreams surround = Streams(true);
  surround.VAChannels = 6;
  EXPECT_TRUE(Has(MixGraph({.LoudnessLufs = -16}, surround).Graph, "[0:1]aformat=channel_layouts=stereo,volume="));
  EXPECT_TRUE(Has(LevelGraphs({.LoudnessLufs = -16}, surround).Own, "[own]aformat=channel_layouts=stereo,"));
  EXPECT_FALSE(Has(MixGraph({.LoudnessLufs = -16}, Streams(true)).Graph, "[0:1]aformat"));
  // The video's other sound track goes through the graph with a target; its subtitles do not.
  TMergeStreams extra = Streams(true);
  extra.Extras = {{.Index = 2}, {.Index = 3, .Subtitle = true, .TextSubtitle = true}};
  extra.Levels.ExtraGainDb = {4, 0};
  const std::string options = BuildMergeOptions({.ComboBox1 = 5, .LoudnessLufs = -16}, extra, false, "/p");
  EXPECT_TRUE(Has(options, ";[0:2]volume=4.00dB,alimiter=")) << options;
  EXPECT_TRUE(Has(options, "-map \"[qv_x2]\"")) << options;
  EXPECT_TRUE(Has(options, "-map 0:3")) << options;
  // The target sets the level: a volume entry would only push it off.
  EXPECT_FALSE(Has(BuildMergeOptions({.ComboBox4 = 2, .LoudnessLufs = -16}, extra, false, "/p"), "-vol"));
  EXPECT_TRUE(Has(BuildMergeOptions({.ComboBox4 = 2, .Mix = true}, extra, false, "/p"), "-vol 768"));
  EXPECT_TRUE(Has(LevelGraphs({.LoudnessLufs = -16}, extra).Own, "[x2]")) << LevelGraphs({.LoudnessLufs = -16}, extra).Own;
}

// The measurement's graph has the meters the gains are computed from.
TEST(MixGraph, TheMeasurementMetersWhatTheGainsNeed) {
  const struct {
    TMergeSettings settings;
    bool sound;
    std::vector<std::string> meters;
  } cases[] = {
      {{.LoudnessLufs = -14}, false, {"[m_music]"}},
      {{.LoudnessLufs = -14}, true, {"[m_music]", "[m_own]"}},
      {{.Mix = true}, true, {"[m_music]", "[m_own]", "[m_ownmix]", "[m_duck]", "sidechaincompress"}},
      {{.Mix = true, .Duck = false}, true, {"[m_music]", "[m_own]", "[m_ownmix]", "[m_duck]"}},
  };
  for (const auto& c : cases) {
    const TLevelGraphs graphs = LevelGraphs(c.settings, Streams(c.sound));
    const std::string g = graphs.Own + ";" + graphs.Music;
    SCOPED_TRACE(g);
    // The ducker's key crosses from the own sound's graph to the music's.
    EXPECT_EQ(Has(graphs.Own, "[key]") && Has(graphs.Music, "[key]"), Has(g, "sidechaincompress"));
    EXPECT_FALSE(Has(graphs.Music, "[own]"));
    for (const std::string& m : c.meters) EXPECT_TRUE(Has(g, m));
    EXPECT_EQ(Has(g, "[own]"), c.sound);
    EXPECT_EQ(Has(g, "sidechaincompress"), c.settings.Mix && c.settings.Duck && c.sound);
  }
}

TEST(MixPlan, ALosslessMixOrTargetEncodesTheTracksItChanges) {
  const auto fits = [](int, int) { return TCopyFit::cfYes; };
  const struct {
    TMergeSettings settings;
    TStreamReason audio, own;
    bool ownCopied;
  } cases[] = {
      {{.ComboBox2 = kLosslessQuality, .Mix = true}, TStreamReason::srMix, TStreamReason::srCopied, true},
      {{.ComboBox2 = kLosslessQuality, .LoudnessLufs = -16}, TStreamReason::srLoudness, TStreamReason::srLoudness, false},
      {{.ComboBox2 = kLosslessQuality, .AudioDriftPpm = 30, .Mix = true}, TStreamReason::srDrift, TStreamReason::srCopied, true},
  };
  for (const auto& c : cases) {
    const TMergePlan plan = PlanMerge(c.settings, Streams(true), fits);
    EXPECT_FALSE(plan.Audio.Copy);
    EXPECT_EQ(plan.Audio.Reason, c.audio);
    EXPECT_EQ(plan.OwnAudio.Copy, c.ownCopied);
    EXPECT_EQ(plan.OwnAudio.Reason, c.own);
  }
  EXPECT_EQ(ReasonText(TStreamReason::srLoudness), "a loudness target needs new samples");
  EXPECT_EQ(ReasonTextZh(TStreamReason::srLoudness), "调整响度需要重新编码");
  const TMergePlan alone = PlanMerge({.Mix = true}, Streams(false), fits);
  EXPECT_TRUE(PlanText(alone).ends_with("; mix: the video has no sound, so track 1 is the music alone")) << PlanText(alone);
  EXPECT_EQ(MixTextZh({.Mix = true}, Streams(false)), "混合音轨：视频没有声音，第一音轨只有音乐");
  EXPECT_EQ(MixText({}, Streams(true)), "");
}

// BS.1770 gating over 400 ms blocks taken every 100 ms.
TEST(GatedLoudness, GatesSilenceAndQuietBlocksOut) {
  const double inf = INFINITY;
  const struct {
    std::vector<double> blocks;
    double lufs;
  } cases[] = {
      {{-20, -20, -20}, -20},
      {{-20, -20, -80, -80, -inf}, -20},  // under -70: out
      {{-20, -20, -35}, -20},             // 15 LU under the rest: out
      {{-20, -23}, -21.25},               // both in: powers averaged
      {{-80, -90}, -inf},
      {{}, -inf},
  };
  for (const auto& c : cases) {
    const double got = GatedLoudness(c.blocks);
    if (std::isinf(c.lufs))
      EXPECT_TRUE(std::isinf(got) && got < 0) << got;
    else
      EXPECT_NEAR(got, c.lufs, 0.01);
  }
}

}  // namespace
}  // namespace qv
