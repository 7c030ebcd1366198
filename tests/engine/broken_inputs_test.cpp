// A corpus of broken video files, made from small clips of every container
// the merge writes: cut short, header zeroed, bursts of noise at seeded
// places, and odd rate fields. Each is probed and, when the probe takes it,
// merged as the window would: every run ends, with success or a message, and
// leaves no file a player cannot read.
#include <csignal>
#include <limits>
#include <optional>
#include <random>

#include "MediaCheckSupport.h"
#include "merge/MergeJob.h"
#include "merge/MergeOptions.h"
#include "merge/MergeTexts.h"
#include "probe/FFDecoder.h"

namespace qv {
namespace {

using test::MediaFile;
namespace fs = std::filesystem;

struct TBroken {
  std::string name;
  std::string bytes;
};

// The broken copies of one clip.
std::vector<TBroken> Break(const std::string& name, const std::string& bytes, std::mt19937& random) {
  std::vector<TBroken> out;
  out.push_back({name + " cut at a third", bytes.substr(0, bytes.size() / 3)});
  out.push_back({name + " cut at two thirds", bytes.substr(0, bytes.size() * 2 / 3)});
  std::string zeroed = bytes;
  std::fill_n(zeroed.begin(), std::min<std::size_t>(64, zeroed.size()), '\0');
  out.push_back({name + " header zeroed", zeroed});
  for (int burst = 0; burst < 2; ++burst) {
    std::string noisy = bytes;
    for (int spot = 0; spot < 4; ++spot) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, noisy.size() - 33)(random);
      for (std::size_t i = 0; i < 32; ++i) noisy[at + i] = static_cast<char>(random());
    }
    out.push_back({name + " noise " + std::to_string(burst), noisy});
  }
  return out;
}

// Sets the 32-bit little-endian value after every occurrence of tag (plus
// offset): the rate fields of an AVI's headers.
std::string Patch(std::string bytes, const std::string& tag, std::size_t offset, std::uint32_t value) {
  for (std::size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1))
    if (at + offset + 4 <= bytes.size()) std::memcpy(&bytes[at + offset], &value, 4);
  return bytes;
}

class BrokenInputsTest : public test::EngineTest {
 protected:
  test::TTempDir dir;
};

TEST_F(BrokenInputsTest, EveryBrokenInputEndsCleanlyAndLeavesNoUnreadableFile) {
  static const char* const kExt[] = {"asf", "mp4", "avi", "wmv", "mov", "mkv"};
  std::mt19937 random(14);
  std::vector<TBroken> corpus;
  for (int c = 0; c < 6; ++c) {
    // A clip as the merge writes it: picture, and sound of its own.
    TMergeSettings settings;
    settings.ComboBox1 = c;
    const std::string clip = dir / (std::string("clip.") + kExt[c]);
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"-t 0.6", MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}},
                             BuildMergeOptions(settings, TMergeStreams{0, 1, 0}, false, test::TestDataDir()) + " -s 64x48",
                             clip),
              "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished()) << e.FatalMessage();
    for (TBroken& b : Break(kExt[c], test::ReadFileText(clip), random)) corpus.push_back(std::move(b));
  }
  // AVI headers: a picture of zero by zero; a frame rate of zero; a frame
  // every 47 million seconds.
  const std::string avi = test::ReadFileText(dir / "clip.avi");
  corpus.push_back({"avi size zero", Patch(Patch(avi, "strf", 12, 0), "strf", 16, 0)});
  corpus.push_back({"avi rate zero", Patch(Patch(avi, "vidsFMP4", 24, 0), "avih", 8, 0)});
  corpus.push_back({"avi slow rate", Patch(avi, "vidsFMP4", 20, 1186902191)});  // merged into an AVI
  corpus.push_back({"avi audio scale", Patch(avi, "auds", 20, 0xFFFFFFFF)});

  int probed = 0, merged = 0;
  ::alarm(600);  // a run that never ends ends the test process instead of the whole suite
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const TBroken& b = corpus[i];
    SCOPED_TRACE(b.name);
    // Into each container in turn: constant-rate ones copy and drop pictures.
    const int container = static_cast<int>(i % 6);
    const std::string in = dir / "broken.input", out = dir / (std::string("merged.") + kExt[container]);
    std::ofstream(in, std::ios::binary) << b.bytes;
    fs::remove(out);

    TFFDecoder decoder;
    decoder.SetReadTimeout(2000);
    const std::optional<TMergeStreams> streams =
        ProbeMergeInputs(decoder, in, MediaFile("audio.mp3"), [](const std::string&) {});
    if (!streams) {
      EXPECT_NE(decoder.LastErrMsg(), "");
      continue;
    }
    ++probed;
    TMergeSettings settings;
    settings.ComboBox1 = container;
    test::TTestEngine e;
    e.SetReadTimeout(2000);
    const std::string built = test::BuildJob(e, {{"", in}, {"", MediaFile("audio.mp3")}},
                                             BuildMergeOptions(settings, *streams, false, test::TestDataDir()), out);
    if (!built.empty()) {
      EXPECT_FALSE(fs::exists(out)) << built;
      continue;
    }
    e.StartConvert(false);
    EXPECT_TRUE(e.Finished() || (e.FatalException() && !e.FatalMessage().empty()));
    if (!fs::exists(out)) continue;
    // What is left is a file a player reads to its end.
    ++merged;
    EXPECT_FALSE(test::ProbeStreams(out).empty());
    EXPECT_EQ(test::Capture("ffmpeg -nostdin -v fatal -i '" + out + "' -map 0 -f null - 2>&1; echo $?"), "0\n");
  }
  ::alarm(0);
  // The corpus is not all refused at the door, nor all taken.
  EXPECT_GT(probed, 5);
  EXPECT_GT(merged, 5);
  std::printf("%zu broken inputs: %d probed, %d merged into a readable file\n", corpus.size(), probed, merged);
}

// A broken header's times reach the progress as they are: the smallest and
// largest 64-bit times (an overflowed rescale gives the smallest) still read
// as a percentage from 0 to 100.
TEST(ProgressPercentTest, TimesAtTheEndsOfTheRangeGiveAPercentage) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct TCase {
    std::int64_t current, total;
    std::optional<int> percent;
  };
  for (const TCase& c : std::vector<TCase>{
           {5, 10, 50},
           {kMin, 4'000'000, 0},
           {kMax, 4'000'000, 100},
           {kMax / 4, kMax / 2, 50},
           {kMax - 1, kMax, 99},
           {kMax, kMax, 100},
           {kMax / 3, kMax / 2, 66},
           {kMax, 0, std::nullopt},
           {kMax, kMin, std::nullopt},
       }) {
    EXPECT_EQ(ProgressPercent(c.current, c.total), c.percent) << c.current << " of " << c.total;
  }
}

}  // namespace
}  // namespace qv
