// quorvane merge's music fades, its crossfaded loop and the audio tracks'
// titles and languages, checked in the outputs with the ffmpeg and ffprobe
// programs and the mpv player as independent readers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using test::TRun;

constexpr int kRate = 44100;  // the merge's AAC rate; the levels are read at it

class MergeTracksTest : public test::TMergeProcessTest {
 protected:
  // The first audio track as mono 16-bit samples on the output's timeline
  // (silence before its first sample).
  static std::vector<std::int16_t> Samples(const std::string& path) {
    return test::AsSamples<std::int16_t>(test::Capture("ffmpeg -nostdin -v error -i " + Q(path) +
                                                       " -map 0:a:0 -af aresample=first_pts=0 -ac 1 -ar " +
                                                       std::to_string(kRate) + " -f s16le -"));
  }
  // Root mean square over [from, to) seconds.
  static double Level(const std::vector<std::int16_t>& s, double from, double to) {
    const auto a = static_cast<std::size_t>(std::max(0.0, from * kRate));
    const auto b = std::min(s.size(), static_cast<std::size_t>(to * kRate));
    if (b <= a) return 0;
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(b - a));
  }
  // The largest step between neighbouring samples over [from, to) seconds.
  static int LargestStep(const std::vector<std::int16_t>& s, double from, double to) {
    int step = 0;
    const auto b = std::min(s.size(), static_cast<std::size_t>(to * kRate));
    for (auto i = static_cast<std::size_t>(from * kRate) + 1; i < b; ++i) step = std::max(step, std::abs(s[i] - s[i - 1]));
    return step;
  }
  // The audio tracks as the mpv player lists them: "title|lang" each, "" when it shows none.
  static std::vector<std::string> MpvTracks(const std::string& path) {
    const std::string text = test::Capture("mpv --no-config --frames=0 --vo=null --ao=null " + Q(path) + " 2>&1");
    std::vector<std::string> tracks;
    static const std::regex line(R"(Audio --aid=\d+(?: --alang=(\S+))?(?: \(\*\))?(?: '(.*)')? \()");
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
      if (std::smatch m; std::regex_search(l, m, line)) tracks.push_back(m[2].str() + "|" + m[1].str());
    return tracks;
  }
  static bool HaveMpv() { return std::system("command -v mpv >/dev/null 2>&1") == 0; }
};

// A 4 s video at 25 frames a second with its own sound (PCM, which ends with
// the picture), and a 6 s tone. Levels relative to the tone's own, in 40 ms
// windows (one frame).
TEST_F(MergeTracksTest, FadesFollowTheOutputsTimelineAndEndOnTheLastFrame) {
  const std::string video = Make("clip.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=4 -f lavfi -i sine=f=300:d=4 "
                                             "-c:v libx264 -c:a pcm_s16le -shortest");
  const std::string tone = Make("tone.wav", "-f lavfi -i sine=f=440:d=6:sample_rate=48000");
  const std::string shortTone = Make("short.wav", "-f lavfi -i sine=f=440:d=3:sample_rate=48000");
  const struct {
    const char* args;
    const std::string* audio;
    std::vector<std::pair<double, double>> levels;  // at second, the level (0 to 1)
  } cases[] = {
      // Into the video's last frame (3.96 s to 4 s), which ends the output.
      {"--length video --fade-in 1 --fade-out 1", &tone,
       {{0.5, 0.5}, {0.98, 1}, {2, 1}, {3.02, 1}, {3.5, 0.5}, {3.8, 0.2}, {3.98, 0.02}}},
      // A delay moves the fade-in, not the fade-out: the video still ends at 4 s.
      {"--length video --fade-in 1 --fade-out 1 --delay 500", &tone,
       {{0.3, 0}, {1.0, 0.5}, {2, 1}, {3.5, 0.5}, {3.98, 0.02}}},
      // The beginning skipped: the sound starts at once, and its end comes 1 s sooner.
      {"--fade-out 1 --delay -2000", &tone, {{0.3, 1}, {3.5, 0.5}, {3.98, 0.02}}},
      // A sound shorter than the video fades out at its own end.
      {"--length video --fade-out 1", &shortTone, {{2.0, 1}, {2.5, 0.5}, {2.98, 0.02}, {3.5, 0}}},
      {"--length longer --fade-in 0.5 --fade-out 1", &shortTone, {{0.25, 0.5}, {1.0, 1}, {2.5, 0.5}, {2.98, 0.02}}},
      // Looped under the video, it fades out to the video's end.
      {"--length loop --fade-out 1", &shortTone, {{2.5, 1}, {3.2, 0.8}, {3.5, 0.5}, {3.98, 0.02}}},
  };
  for (const char* quality : {"", " --copy"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.args) + quality + " " + *c.audio);
      const std::string out = dir / "out.mkv";
      const TRun r = Merge(Q(video) + " " + Q(*c.audio) + " -o " + Q(out) + " -y -v " + c.args + quality);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      // -v says what is done; a lossless merge says why the track is encoded.
      EXPECT_NE(r.err.find("Music: fades"), std::string::npos) << r.err;
      if (*quality != '\0') {
        EXPECT_NE(r.err.find("audio file: encoded (a fade needs new samples)"), std::string::npos);
      }
      const std::vector<std::int16_t> s = Samples(out);
      const double full = Level(s, 1.5, 1.9);  // every case plays the tone at full level there
      ASSERT_GT(full, 2000);
      for (const auto& [at, level] : c.levels)
        EXPECT_NEAR(Level(s, at - 0.02, at + 0.02) / full, level, 0.06) << "at " << at << " s";
    }
  }
}

// 1.3006 s of a 440 Hz tone ends near its peak: read again from its start,
// each seam steps by about its height. The crossfade leaves no step larger
// than the tone's own largest.
TEST_F(MergeTracksTest, ALoopJoinsItsPassesWithoutAStep) {
  const std::string video = Make("clip.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=6 -c:v libx264");
  const std::string tone = Make("loop.wav", "-f lavfi -i sine=f=440:d=1.3005682:sample_rate=48000");
  const std::string out = dir / "out.mkv";
  const TRun r = Merge(Q(video) + " " + Q(tone) + " -o " + Q(out) + " --length loop -v");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Music: loops with a 50 ms crossfade at each seam"), std::string::npos) << r.err;
  // The same passes read again by the engine, without the filters: the fixture's seams do step.
  const std::string plain = dir / "plain.mkv";
  ASSERT_EQ(std::system(("ASAN_OPTIONS=detect_leaks=0 " + std::string(QV_QUORVANE_PATH) +
                         " convert -loglevel error -i " + Q(video) + " -stream_loop -1 -i " + Q(tone) +
                         " -map 0:0 -map 1:0 -c:v copy -c:a aac -ar 44100 -t 6 " + Q(plain) + " </dev/null")
                            .c_str()),
            0);
  const auto plainSamples = Samples(plain), s = Samples(out);
  for (const auto* samples : {&plainSamples, &s}) {
    // Every quarter second holds the tone: the loop covers the whole video.
    for (double t = 0.25; t < 5.75; t += 0.25) EXPECT_GT(Level(*samples, t, t + 0.25), 2500) << "at " << t << " s";
  }
  // Inside the first pass, away from the codec's start: the tone's own steps.
  const int own = LargestStep(s, 0.3, 1.1);
  ASSERT_GT(own, 150);
  EXPECT_GT(LargestStep(plainSamples, 0.15, 5.85), 2 * LargestStep(plainSamples, 0.3, 1.1));
  EXPECT_LE(LargestStep(s, 0.15, 5.85), own * 5 / 4);
}

struct TContainerTags {
  const char* container;
  const char* titleKey;  // the tag ffprobe reads the title from; "" when the container keeps none
  const char* language1;  // the tracks' languages as read back; "" when the container keeps none
  const char* language2;
  bool mpvTitle;      // the player shows the titles
  bool userDataName;  // the title also in the track's user data ("name")
};

// Track 1 titled and tagged English, track 2 keeps its title and is tagged
// Chinese, in every container as far as it holds them.
TEST_F(MergeTracksTest, TitlesAndLanguagesInEveryContainerAsFarAsItHoldsThem) {
  const std::string video = Make("clip.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=f=300:d=1 "
                                             "-c:v libx264 -c:a aac -metadata:s:a:0 language=fre -shortest");
  const std::string tone = Make("tone.mp3", "-f lavfi -i sine=f=440:d=1 -c:a libmp3lame");
  const std::string title = "Theme \"A\" 主题";
  const TContainerTags cases[] = {
      // ASF keeps languages only; its reader gives the bibliographic form.
      {"asf", "", "eng", "chi", false, false},
      // MP4 and MOV name a track by its handler and user data; MOV knows Chinese as chi.
      {"mp4", "handler_name", "eng", "zho", false, true},
      {"avi", "title", "", "", true, false},
      {"wmv", "", "eng", "chi", false, false},
      {"mov", "handler_name", "eng", "chi", false, true},
      {"mkv", "title", "eng", "zho", true, false},
  };
  const bool mpv = HaveMpv();
  if (!mpv) std::fprintf(stderr, "mpv is not installed: its reading is left out\n");
  for (const TContainerTags& c : cases) {
    SCOPED_TRACE(c.container);
    const std::string out = dir / (std::string("out.") + c.container);
    const TRun r = Merge(Q(video) + " " + Q(tone) + " -o " + Q(out) + " -y --title 1 " + Q(title) +
                         " --lang 1 ENG --lang 2 zho");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string titles[] = {title, "原声"};
    const std::string languages[] = {c.language1, c.language2};
    for (int track = 0; track < 2; ++track) {
      SCOPED_TRACE(track + 1);
      const auto tags = test::ProbeStream(out, "a:" + std::to_string(track),
                                          "index:stream_tags=title,handler_name,language");
      if (*c.titleKey != '\0') {
        EXPECT_EQ(tags.contains(std::string("TAG:") + c.titleKey) ? tags.at(std::string("TAG:") + c.titleKey) : "",
                  titles[track]);
      } else {
        EXPECT_FALSE(tags.contains("TAG:title"));
      }
      EXPECT_EQ(tags.contains("TAG:language") ? tags.at("TAG:language") : "", languages[track]);
    }
    if (c.userDataName) {
      std::ifstream in(out, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(bytes.find("name" + title), std::string::npos);
      EXPECT_NE(bytes.find("name原声"), std::string::npos);
    }
    if (mpv) {
      const std::vector<std::string> listed = MpvTracks(out);
      ASSERT_EQ(listed.size(), 2u) << test::Capture("mpv --no-config --frames=0 --vo=null --ao=null " + Q(out) + " 2>&1");
      for (int track = 0; track < 2; ++track)
        EXPECT_EQ(listed[static_cast<std::size_t>(track)],
                  (c.mpvTitle ? titles[track] : "") + "|" + languages[track]);
    }
  }
}

// Without choices the video's own track keeps its source's language; several
// pairs get the same titles and fades, each on its own timeline.
TEST_F(MergeTracksTest, DefaultsAndABatch) {
  // PCM, so that the video's own sound ends with its picture (AAC would run a frame longer).
  const std::string video = Make("clip.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=f=300:d=2 "
                                             "-c:v libx264 -c:a pcm_s16le -metadata:s:a:0 language=fre -shortest");
  const std::string other = Make("other.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=3 -c:v libx264");
  const std::string tone = Make("tone.wav", "-f lavfi -i sine=f=440:d=5");
  const TRun r = Merge(Q(video) + " " + Q(tone) + " " + Q(other) + " " + Q(tone) + " -o " + Q(dir / "out") +
                       " --container mkv --length video --fade-out 1 --title 1 Theme --dry-run");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("tracks: 1 \"Theme\" und, 2 \"原声\" fre\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tracks: 1 \"Theme\" und\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("music: fades out over 1.000 s to 2.000 s\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("music: fades out over 1.000 s to 3.000 s\n"), std::string::npos) << r.out;
  const TRun run = Merge(Q(video) + " " + Q(tone) + " " + Q(other) + " " + Q(tone) + " -o " + Q(dir / "out") +
                         " --container mkv --length video --fade-out 1 --title 1 Theme");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const struct {
    const char* name;
    double end;
  } outputs[] = {{"out/clip+tone.MKV", 2}, {"out/other+tone.MKV", 3}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(test::ProbeStream(dir / o.name, "a:0", "index:stream_tags=title").at("TAG:title"), "Theme");
    const auto s = Samples(dir / o.name);
    const double full = Level(s, 0.4, 0.8);
    EXPECT_NEAR(Level(s, o.end - 0.52, o.end - 0.48) / full, 0.5, 0.06);
  }
  EXPECT_EQ(test::ProbeStream(dir / "out/clip+tone.MKV", "a:1", "index:stream_tags=title,language").at("TAG:language"), "fre");
}

// Wrong values are usage errors before anything is written; a track number
// the output does not have is one as soon as the probe tells.
TEST_F(MergeTracksTest, WrongTitlesLanguagesAndFadesAreUsageErrors) {
  const std::string video = Make("clip.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=d=1 "
                                             "-c:v libx264 -c:a aac -shortest");
  const std::string tone = Make("tone.wav", "-f lavfi -i sine=f=440:d=1");
  const std::string inputs = Q(video) + " " + Q(tone) + " -o " + Q(dir / "out.mkv");
  const struct {
    std::string args, message;
  } cases[] = {
      {"--lang 1 en", "--lang 1: \"en\" is not an ISO 639-2 language code; the three-letter code of en is eng"},
      {"--lang 1 xyz", "--lang 1: \"xyz\" is not an ISO 639-2 language code (three letters, such as eng, zho or und)"},
      {"--lang 0 eng", "--lang \"0\" is not a track number: give the output's audio track from 1 (1 is the audio "
                       "file's), then the text"},
      {"--lang=first eng", "--lang \"first\" is not a track number: give the output's audio track from 1 (1 is the "
                           "audio file's), then the text"},
      {"--lang 1", "--lang needs two values: N CODE"},
      {"--title", "--title needs two values: N TEXT"},
      {"--title 2 --dry-run", "--title needs two values: N TEXT"},
      {"--title 1 ''", "--title 1 \"\": a title cannot be empty"},
      {"--title 1 \"$(printf 'a\\nb')\"", "--title 1 \"a\nb\": a title cannot hold tabs, line breaks or other control characters"},
      {"--title 1 \"$(printf 'caf\\351')\"", "--title 1 \"caf\xe9\": a title must be UTF-8 text"},
      {"--title 1 " + std::string(300, 'x'),
       "--title 1 \"" + std::string(300, 'x') + "\": a title can be at most 255 bytes long (300 given)"},
      {"--fade-in -1", "--fade-in \"-1\" is not a fade: give seconds from 0 to 3600, for example 2 or 1.5"},
      {"--fade-out 2s", "--fade-out \"2s\" is not a fade: give seconds from 0 to 3600, for example 2 or 1.5"},
      // The video has one sound: the output has two audio tracks.
      {"--title 3 Third", "--title 3: the output has 2 audio tracks"},
      {"--drop-own-sound --lang 2 eng", "--lang 2: the output has 1 audio track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const TRun r = Merge(inputs + " " + c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "quorvane merge: " + c.message +
                         "\nusage: quorvane merge VIDEO AUDIO [options]\n"
                         "  quorvane merge --help tells each option and what its values do\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mkv"));
  }
}

}  // namespace
}  // namespace qv
