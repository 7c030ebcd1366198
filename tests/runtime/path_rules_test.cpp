// The spelling of file names on both systems, checked on any machine.
#include <gtest/gtest.h>

#include <string>

#include "runtime/platform/PathRules.h"

namespace qv::platform {
namespace {

constexpr TPathStyle kPosix = TPathStyle::posix;
constexpr TPathStyle kWindows = TPathStyle::windows;

TEST(PathRules, FileNamePartTakesEverySeparatorOfTheSystem) {
  struct Case {
    // POSIX splits only at '/', while Windows also splits at '\\' and after a drive colon.
    std::string path, posix, windows;
  } cases[] = {
      {"a/b.mp4", "b.mp4", "b.mp4"},
      {"C:\\Videos\\clip.mp4", "C:\\Videos\\clip.mp4", "clip.mp4"},
      {"C:clip.mp4", "C:clip.mp4", "clip.mp4"},
      {"\\\\server\\share\\dir\\x.avi", "\\\\server\\share\\dir\\x.avi", "x.avi"},
      {"mixed/dir\\Ünïcödé.mp3", "dir\\Ünïcödé.mp3", "Ünïcödé.mp3"},
      {"folder/", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNamePart(c.path, kPosix), c.posix) << c.path;
    EXPECT_EQ(FileNamePart(c.path, kWindows), c.windows) << c.path;
  }
}

TEST(PathRules, AbsoluteNamesNeedARootOnWindowsAndASlashOnPosix) {
  struct Case {
    std::string path;
    bool posix, windows;
  } cases[] = {
      {"/home/x.mp4", true, false},  // Windows: below the current drive's root, whichever that is
      {"C:\\x.mp4", false, true},
      {"c:/x.mp4", false, true},
      {"C:x.mp4", false, false},  // relative to C:'s own current folder
      {"\\\\server\\share\\x", false, true},
      {"\\\\?\\C:\\very\\long", false, true},
      {"\\x.mp4", false, false},
      {"x.mp4", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path, kPosix), c.posix) << c.path;
    EXPECT_EQ(IsAbsolutePath(c.path, kWindows), c.windows) << c.path;
  }
}

TEST(PathRules, DeviceNamesAreReservedOnWindowsOnly) {
  // Windows reserves device names in any case, with an extension, and with spaces before the end
  // or the dot, as "NUL " and "con .txt" show.
  for (const char* name : {"CON", "con", "Nul.mp4", "aux.tar.gz", "PRN", "COM1", "lpt9.avi", "NUL ", "con .txt"}) {
    EXPECT_TRUE(IsReservedName(name, kWindows)) << name;
    EXPECT_FALSE(IsReservedName(name, kPosix)) << name;
  }
  // Names that merely contain a device name, extend it, or have no digit or a digit outside 1 to 9
  // are not reserved.
  for (const char* name : {"CONSOLE", "nul_clip.mp4", "COM0", "LPT10", "COM", "icon.png", "x.con", ""})
    EXPECT_FALSE(IsReservedName(name, kWindows)) << name;
}

TEST(PathRules, NamesOfOneFileShareAKeyOnWindowsWithoutCase) {
  // Windows keys ignore case and treat '\\' and '/' alike, folding letter by letter so ß does not
  // match SS; POSIX keys differ on any difference in spelling.
  struct Case {
    std::string a, b;
    bool posixSame, windowsSame;
  } cases[] = {
      {"C:\\Music\\Song.MP3", "c:/music/song.mp3", false, true},
      {"out/Ärger.mp4", "OUT\\ärger.MP4", false, true},
      {"Straße.mp4", "STRASSE.mp4", false, false},  // Windows folds letter by letter, no expansions
      {"Ωμέγα.avi", "ωμέγα.avi", false, true},
      {"Кино.mkv", "кино.MKV", false, true},
      {"Łódź.mp4", "łÓdŹ.mp4", false, true},
      {"a.mp4", "a.mp4", true, true},
      {"a.mp4", "b.mp4", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameKey(c.a, kPosix) == FileNameKey(c.b, kPosix), c.posixSame) << c.a << " / " << c.b;
    EXPECT_EQ(FileNameKey(c.a, kWindows) == FileNameKey(c.b, kWindows), c.windowsSame) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace qv::platform
