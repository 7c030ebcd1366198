/*
 * Checks the merge input helpers: how output names and paths come from the inputs and the chosen
 * container, how a dropped file's extension picks its media kind, which typed frame sizes and
 * rates are accepted, where the logo is looked up, and how the web address is formed. The names
 * test fixes the home folder for its scope. The logo test builds a throwaway folder tree for each
 * case and removes it at the end.
 */
#include "merge/MergeInput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "runtime/platform/Files.h"

namespace qv {
namespace {

// Where each system keeps the user's home folder.
#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
#else
constexpr const char* kHomeVariable = "HOME";
#endif

TEST(MergeInputTest, NamesOfTheOutput) {
  // Only the folder and the last extension are dropped, so "a.b.mp4" gives "a.b", and a dot in a
  // folder name is not an extension.
  EXPECT_EQ(BaseName("/v/a.b.mp4"), "a.b");
  EXPECT_EQ(BaseName("/v.d/noext"), "noext");
  EXPECT_EQ(BaseName(""), "");
  // The stem joins the folder and both base names around a '+'. A trailing separator is not
  // doubled, and an empty audio path leaves "clip+".
  EXPECT_EQ(OutputStem("/out", "/v/clip.mp4", "/a/song.mp3"), "/out/clip+song");
  EXPECT_EQ(OutputStem("/out/", "/v/clip.mp4", ""), "/out/clip+");
  // A chosen name keeps its folder and takes the container's extension.
  EXPECT_EQ(ChosenOutputPath("/x.y/mine.mp4", 5), "/x.y/mine.MKV");
  // Container 0 adds .ASF even where the name had no extension, while -1 keeps the chosen path as
  // typed.
  EXPECT_EQ(ChosenOutputPath("/x.y/mine", 0), "/x.y/mine.ASF");
  EXPECT_EQ(ChosenOutputPath("/x/mine.mp4", -1), "/x/mine.mp4");

  // Gives the default output folder below a known parent.
  test::ScopedEnv home(kHomeVariable, "/home/someone");
  EXPECT_EQ(DefaultOutputFolder(), "/home/someone/我的视频音频合并文件");
}

// Matching ignores case and takes only the whole last extension, so ".mp" is not ".mp4".
TEST(MergeInputTest, DroppedFilesByExtension) {
  const struct {
    const char* path;
    TMediaKind kind;
  } cases[] = {{"/a/clip.MP4", TMediaKind::mkVideo}, {"/a/clip.mkv", TMediaKind::mkVideo},
               {"/a/x.rmvb", TMediaKind::mkVideo},   {"/a/song.mp3", TMediaKind::mkAudio},
               {"/a/song.MKA", TMediaKind::mkAudio}, {"/a/x.ra", TMediaKind::mkAudio},
               {"/a/x.rm", TMediaKind::mkVideo},     {"/a/x.txt", TMediaKind::mkOther},
               {"/a.mp4/noext", TMediaKind::mkOther}, {"/a/x.mp", TMediaKind::mkOther}};
  for (const auto& c : cases) EXPECT_EQ(MediaKindOf(c.path), c.kind) << c.path;
}

// Rates are accepted from 0.1 to 1000 by value, so "2000/2" passes and "2002/2" fails. The
// exponent form is refused, but "25." is accepted.
TEST(MergeInputTest, TypedSettingsAreChecked) {
  const struct {
    const char* text;
    bool sizeOk, rateOk;
  } cases[] = {{"320x240", true, false}, {" 1920X1080 ", true, false}, {"321x240", false, false},
               {"", false, false},       {"x240", false, false},       {"0x0", false, false},
               {"-2x4", false, false},   {"30", false, true},          {" 29.97 ", false, true},
               {"30000/1001", false, true}, {"0", false, false},       {"0.0", false, false},
               {"30/0", false, false},   {"1e3", false, false},        {"25.", false, true},
               {"1000", false, true},    {"1000.5", false, false},     {"1000000", false, false},
               {"0.1", false, true},     {"0.09", false, false},       {"25/1186902191", false, false},
               {"2000/2", false, true},  {"2002/2", false, false}};
  for (const auto& c : cases) {
    // An empty problem text means the entry was accepted.
    EXPECT_EQ(FrameSizeProblem(c.text).empty(), c.sizeOk) << c.text;
    EXPECT_EQ(FrameRateProblem(c.text).empty(), c.rateOk) << c.text;
  }
}

TEST(MergeInputTest, LogoBesideTheProgramThenInTheInstalledDataFolder) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs in separate folders.
  const fs::path root = fs::temp_directory_path() / ("qv_logo_" + std::to_string(::getpid()));
  const std::string bin = platform::Utf8Path(root / "bin"), share = platform::Utf8Path(root / "share/quorvane");
  // The logo beside the program wins when both places hold one, and with neither the program's
  // folder is still returned.
  const struct {
    bool besideProgram, installed;
    std::string folder;
  } cases[] = {{true, false, bin}, {false, true, share}, {true, true, bin}, {false, false, bin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Each case starts from an empty tree, so files from the case before cannot decide it.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/quorvane");
    if (c.besideProgram) std::ofstream(root / "bin/watermark.png") << "png";
    if (c.installed) std::ofstream(root / "share/quorvane/watermark.png") << "png";
    EXPECT_EQ(WatermarkFolder(bin), c.folder);
  }
  fs::remove_all(root);
}

// The host is lower-cased, and the name becomes the from= value: lower case, brackets dropped and
// each blank an underscore.
TEST(MergeInputTest, WebSiteAddressNamesTheProgram) {
  EXPECT_EQ(WebSiteAddress("https://Example.ORG", "Quorvane [Beta] Build 2"),
            "https://example.org/?from=exe_quorvane_beta_build_2");
}

}  // namespace
}  // namespace qv
