// The audio tracks' titles and languages and the music's fades and loop, as
// the merge rule writes them: codes, titles, defaults, the tokens the engine
// reads, and what a lossless merge must encode for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Options.h"
#include "merge/MergeOptions.h"
#include "merge/MergePlan.h"
#include "merge/MusicChain.h"
#include "merge/TrackNames.h"

namespace qv {
namespace {

TEST(TrackLanguage, IsoCodesInEitherFormAndAnyCase) {
  const struct {
    const char* given;
    const char* code;     // "" when refused
    const char* problem;  // the start of the refusal
  } cases[] = {
      {"eng", "eng", ""},
      {"ENG", "eng", ""},
      {"zho", "zho", ""},
      {"chi", "chi", ""},  // the bibliographic form of zho
      {"und", "und", ""},
      {"qab", "qab", ""},  // reserved for local use
      {"en", "", "\"en\" is not an ISO 639-2 language code; the three-letter code of en is eng"},
      {"zh", "", "\"zh\" is not an ISO 639-2 language code; the three-letter code of zh is zho"},
      {"xyz", "", "\"xyz\" is not an ISO 639-2 language code (three letters"},
      {"english", "", "\"english\" is not"},
      {"", "", "\"\" is not"},
      {"e g", "", "\"e g\" is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(LanguageCode(c.given), c.code);
    EXPECT_EQ(LanguageProblem(c.given).substr(0, std::string(c.problem).size()), c.problem);
    EXPECT_EQ(LanguageProblem(c.given).empty(), *c.code != '\0');
  }
}

TEST(TrackTitle, TitlesThatCannotBeWritten) {
  const struct {
    std::string title;
    const char* problem;
  } cases[] = {
      {"Theme \"A\" \\ B", ""},
      {"音乐 2", ""},
      {std::string(255, 'x'), ""},
      {"", "a title cannot be empty"},
      {"   ", "a title cannot be empty"},
      {"a\tb", "a title cannot hold tabs, line breaks or other control characters"},
      {"a\nb", "a title cannot hold tabs, line breaks or other control characters"},
      {std::string(256, 'x'), "a title can be at most 255 bytes long (256 given)"},
      {"caf\xe9", "a title must be UTF-8 text"},          // Latin-1
      {"\xe9\x9f", "a title must be UTF-8 text"},         // cut short
      {"\xc0\xaf", "a title must be UTF-8 text"},         // overlong '/'
      {"\xed\xa0\x80", "a title must be UTF-8 text"},     // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(TitleProblem(c.title), c.problem);
  }
}

// Video: 0 picture, 1 own sound, 2 a second sound track (titled), 3
// subtitles, 4 a third sound track; the audio file's track is tagged eng.
TMergeStreams StreamsWithExtras() {
  TMergeStreams s{.V = 0, .VA = 1, .A = 0};
  s.Extras = {{.Index = 2, .Title = "Commentary", .Language = "fre"},
              {.Index = 3, .Subtitle = true, .TextSubtitle = true, .Language = "eng"},
              {.Index = 4}};
  s.ALanguage = LanguageTag("eng");
  s.VALanguage = LanguageTag("jpn");
  return s;
}

std::string Listed(const std::vector<TAudioTrack>& tracks) {
  std::string text;
  for (const TAudioTrack& t : tracks) text += std::to_string(t.Stream) + ":" + t.Title + "/" + t.Language + " ";
  return text;
}

TEST(TrackDefaults, EveryAudioTrackInOutputOrderWithTheUsersChoices) {
  const auto fits = [](int, int) { return TCopyFit::cfYes; };
  TMergeSettings labelled{.ComboBox1 = 5};
  SetTrackTitle(labelled, 3, "Director");
  SetTrackLanguage(labelled, 2, "zho");
  SetTrackLanguage(labelled, 1, "und");
  const struct {
    const char* name;
    TMergeSettings settings;
    bool mix;
    const char* tracks;  // stream:title/language, in order
  } cases[] = {
      // Subtitles keep their stream numbers between the sound tracks.
      {"defaults, sources' languages", {.ComboBox1 = 5}, false,
       "1:音乐/eng 2:原声/jpn 3:Commentary/fre 5:原声 3/und "},
      {"the user's", labelled, false, "1:音乐/und 2:原声/zho 3:Director/fre 5:原声 3/und "},
      {"a mix first", {.ComboBox1 = 5}, true, "1:混音/eng 2:原声/jpn 3:Commentary/fre 5:原声 3/und "},
      // Without its own sound the video's other tracks move up, named by their place in the video.
      {"own sound dropped", {.ComboBox1 = 5, .KeepOwnSound = false}, false, "1:音乐/eng 2:Commentary/fre 4:原声 3/und "},
      {"no extras", {.ComboBox1 = 5, .KeepExtraTracks = false}, false, "1:音乐/eng 2:原声/jpn "},
      // AVI holds no subtitles: the sound tracks follow each other.
      {"into AVI", {.ComboBox1 = 2}, false, "1:音乐/eng 2:原声/jpn 3:Commentary/fre 4:原声 3/und "},
  };
  const TMergeStreams streams = StreamsWithExtras();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMergePlan plan = PlanMerge(c.settings, streams, fits);
    const auto tracks = OutputAudioTracks(c.settings, streams, plan, c.mix);
    EXPECT_EQ(Listed(tracks), c.tracks);
    // The numbers are the output's streams: each -map makes the next one, and a sound track comes last.
    const std::string options = BuildMergeOptions(c.settings, streams, false, "/q", plan);
    int maps = 0;
    for (std::size_t at = options.find(" -map "); at != std::string::npos; at = options.find(" -map ", at + 1)) ++maps;
    EXPECT_EQ(tracks.back().Stream, maps - 1);
  }
  EXPECT_EQ(TrackLabelProblem(labelled, 4), "");
  EXPECT_EQ(TrackLabelProblem(labelled, 2), "--title 3: the output has 2 audio tracks");
  TMergeSettings oneTrack;
  SetTrackLanguage(oneTrack, 2, "eng");
  EXPECT_EQ(TrackLabelProblem(oneTrack, 1), "--lang 2: the output has 1 audio track");
}

// The engine's tokenizer gives back each key=value whole, whatever the title holds.
TEST(TrackOptions, TheEngineReadsEachTagWhole) {
  const std::vector<TAudioTrack> tracks{{1, "Theme \"A\" \\ end\\", "eng"}, {2, " 原声  2 ", "zho"}};
  const std::vector<std::string> tokens = TokenizeOptions(TrackOptions(tracks, 5));
  EXPECT_EQ(tokens, (std::vector<std::string>{"-metadata:s:1", "title=Theme \"A\" \\ end\\", "-metadata:s:1",
                                              "handler_name=Theme \"A\" \\ end\\", "-metadata:s:1", "language=eng",
                                              "-metadata:s:2", "title= 原声  2 ", "-metadata:s:2",
                                              "handler_name= 原声  2 ", "-metadata:s:2", "language=zho"}));
  // MOV knows Chinese by its bibliographic code, Czech by its terminology code, Hawaiian not at all.
  const std::vector<TAudioTrack> mov{{1, "a", "zho"}, {2, "b", "cze"}, {3, "c", "haw"}};
  const std::string movOptions = TrackOptions(mov, 4);
  for (const char* wanted : {"-metadata:s:1 language=chi", "-metadata:s:2 language=ces", "-metadata:s:3 language=haw"})
    EXPECT_NE(movOptions.find(wanted), std::string::npos) << movOptions;
  EXPECT_EQ(TracksText(mov, 4), "1 \"a\" zho, 2 \"b\" cze, 3 \"c\" haw; MOV keeps no language haw");
  EXPECT_EQ(TracksText(tracks, 0), "1 \"Theme \"A\" \\ end\\\" eng, 2 \" 原声  2 \" zho; ASF keeps no titles");
  EXPECT_EQ(TracksText(tracks, 2), "1 \"Theme \"A\" \\ end\\\" eng, 2 \" 原声  2 \" zho; AVI keeps no languages");
}

// Where the fades sit on the output: the sound's start after a delay, and its
// end as the length choice makes it; a 10 s video, a 4 s audio file.
TEST(MusicFades, OnTheOutputsTimeline) {
  const TMergeStreams streams{.V = 0, .VA = -1, .A = 0, .VDurationUs = 10'000'000, .ADurationUs = 4'000'000};
  TMergeStreams unknownLength = streams;
  unknownLength.ADurationUs = -1;
  const struct {
    const char* name;
    TMergeSettings settings;
    TMergeStreams streams;
    const char* text;
  } cases[] = {
      {"longer: the sound's own end", {.FadeInSec = 1, .FadeOutSec = 2}, streams,
       "fades in over 1.000 s from 0.000 s; fades out over 2.000 s to 4.000 s"},
      {"delayed", {.AudioDelayMs = 1500, .FadeInSec = 1, .FadeOutSec = 2}, streams,
       "fades in over 1.000 s from 1.500 s; fades out over 2.000 s to 5.500 s"},
      {"beginning skipped", {.AudioDelayMs = -1000, .FadeOutSec = 2}, streams, "fades out over 2.000 s to 3.000 s"},
      {"video: a shorter sound ends first", {.Length = TLength::lnVideo, .FadeOutSec = 2}, streams,
       "fades out over 2.000 s to 4.000 s"},
      {"video: the video's last frame", {.AudioDelayMs = 7000, .Length = TLength::lnVideo, .FadeOutSec = 2}, streams,
       "fades out over 2.000 s to 10.000 s"},
      {"loop", {.Length = TLength::lnLoop, .FadeOutSec = 2}, streams,
       "fades out over 2.000 s to 10.000 s; loops with a 50 ms crossfade at each seam"},
      {"a fade longer than the time before the end", {.FadeOutSec = 30}, streams, "fades out over 4.000 s to 4.000 s"},
      {"loop of unknown length", {.Length = TLength::lnLoop}, unknownLength,
       "loops by reading the audio file again, without a crossfade: the audio file's length is unknown"},
      {"unknown end", {.FadeOutSec = 2}, unknownLength, "no fade-out: where the sound ends is unknown"},
      {"a drift stretches the times", {.AudioDelayMs = 1000, .AudioDriftPpm = 1000, .FadeInSec = 1}, streams,
       "fades in over 1.000 s from 1.001 s"},
      {"nothing asked", {}, streams, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MusicText(c.settings, c.streams), c.text);
  }
}

// A lossless merge copies the audio file's track unless a fade or a
// crossfaded loop needs new samples; a loop the filters make replaces the
// file read again.
TEST(MusicFades, WhatALosslessMergeEncodes) {
  using enum TStreamReason;
  const auto fits = [](int, int) { return TCopyFit::cfYes; };
  const TMergeStreams known{.V = 0, .VA = -1, .A = 0, .VDurationUs = 10'000'000, .ADurationUs = 4'000'000};
  const TMergeStreams unknown{.V = 0, .VA = -1, .A = 0, .VDurationUs = 10'000'000};
  const TMergeStreams tooLong{.V = 0, .VA = -1, .A = 0, .VDurationUs = 900'000'000, .ADurationUs = 300'000'000};
  const struct {
    const char* name;
    TMergeSettings settings;
    TMergeStreams streams;
    TStreamReason reason;
    bool copy;
    const char* input;  // the audio file's input options
  } cases[] = {
      {"nothing", {.ComboBox2 = 3}, known, srCopied, true, ""},
      {"fade in", {.ComboBox2 = 3, .FadeInSec = 0.5}, known, srFade, false, ""},
      {"fade out", {.ComboBox2 = 3, .FadeOutSec = 0.5}, known, srFade, false, ""},
      {"loop", {.ComboBox2 = 3, .Length = TLength::lnLoop}, known, srLoopSeam, false, ""},
      {"loop, unknown length", {.ComboBox2 = 3, .Length = TLength::lnLoop}, unknown, srCopied, true, "-stream_loop -1"},
      {"loop, too long to hold", {.ComboBox2 = 3, .Length = TLength::lnLoop}, tooLong, srCopied, true, "-stream_loop -1"},
      {"drift first", {.ComboBox2 = 3, .AudioDriftPpm = 50, .FadeInSec = 1}, known, srDrift, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMergePlan plan = PlanMerge(c.settings, c.streams, fits);
    EXPECT_EQ(plan.Audio.Reason, c.reason);
    EXPECT_EQ(plan.Audio.Copy, c.copy);
    EXPECT_EQ(BuildAudioInputOptions(c.settings, c.streams), c.input);
    const std::string options = BuildMergeOptions(c.settings, c.streams, false, "/q", plan);
    EXPECT_EQ(options.find("-filter:a:0") == std::string::npos, c.copy) << options;
  }
  EXPECT_EQ(ReasonText(srFade), "a fade needs new samples");
  EXPECT_EQ(ReasonTextZh(srFade), "音乐淡入淡出需要重新编码");
}

}  // namespace
}  // namespace qv
