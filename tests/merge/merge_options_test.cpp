/*
 * Pins the option strings the merge builds for the encoding engine, and the plan that decides
 * stream by stream whether a merge copies or encodes. The table cases feed BuildMergeOptions with
 * settings, stream indexes, a library flag and a logo folder, and compare the whole result. The
 * plan cases run PlanMerge with a fit function that says what each container holds, check its
 * reasons, then pass the same plan back into BuildMergeOptions. Further tests cover the extension
 * each container gives the output path, the stretch the drift filter asks for, and how a sync
 * result becomes the delay and drift in the settings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "merge/AutoSync.h"
#include "merge/MergeOptions.h"
#include "merge/MergePlan.h"
#include "runtime/platform/PathRules.h"

namespace qv {
namespace {

// One row of the exact-string table, fed as a single parameter to the parameterized test below.
struct MergeCase {
  const char* name;
  // Copied into BuildMergeOptions as given; the rows vary only the fields they set.
  TMergeSettings settings;
  // Stream indexes, plus the picture's bit rate and interlacing where a row needs them.
  TMergeStreams streams;
  // When true, the music is encoded with "-c:a libfaac" in place of "-c:a aac -strict
  // experimental", as the rows show.
  bool libfaac;
  // Logo folder, with or without a trailing separator; the options always carry exactly one
  // separator before watermark.png.
  std::string_view folder;
  // The whole option string, compared byte for byte.
  std::string_view expected;
};

// Lets gtest print a failing parameter by its name instead of as a dump of the struct's bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

// Video file with sound (video 0, audio 1), audio file with audio 0.
constexpr TMergeStreams kWithSound{.V = 0, .VA = 1, .A = 0};
// Video file without sound; its video and the audio file's audio elsewhere.
constexpr TMergeStreams kSilent{.V = 1, .VA = -1, .A = 2};
// The same with a known picture bit rate below the usual 8328k, and interlaced.
constexpr TMergeStreams kSilent497k{.V = 1, .VA = -1, .A = 2, .VBitRate = 497'416};
// Above 8328k, so the source quality keeps the usual 8328k rather than the source's own rate.
constexpr TMergeStreams kSilent20M{.V = 1, .VA = -1, .A = 2, .VBitRate = 20'000'000};
// Interlaced with no known bit rate, for the deinterlacing rows.
constexpr TMergeStreams kInterlaced{.V = 1, .VA = -1, .A = 2, .VInterlaced = true};

// Each expected string is the whole option list, so order, repeated pieces and blanks all count.
// ComboBox2 0, like the start-up settings, keeps the source's quality; 1 encodes mpeg4 at a size;
// 2 picks flags by container. ComboBox4 step n sends -vol 256·(n+1): step 1 gives 512 and step 10
// gives 2816. ComboBox5 1 to 4 send transpose 1, 2, 3 and 0. ComboBox6 1 puts the logo top right
// and 2 puts it top left, both 10 pixels in. The source quality caps -b:v at the source's rate in
// whole k, so 497416 gives 497k.
const MergeCase kCases[] = {
    {"TypicalJob",
     {.ComboBox2 = 1, .ComboBox3 = -1, .Edit2 = "30", .ComboBox4 = 2},
     kWithSound, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -b:v 8328k -r 30 "
     "-b:v 8328k -vol 768 -b:v 8328k -map 0:0 -map 1:0 -map 0:1 -c:a:1 mp2 -b:a:1 64k -ar:2 22050 "
     "-disposition:a:0 default -disposition:a:1 0 -pix_fmt yuv420p"},
    {"StartUpSettingsLibfaacSilentVideo", {}, kSilent, true, "/opt/quorvane/",
     "-c:a libfaac -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"NothingSelected",
     {.ComboBox1 = -1, .ComboBox2 = -1, .ComboBox3 = -1, .ComboBox4 = -1, .ComboBox5 = -1, .ComboBox6 = -1},
     kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"FrameRateLosesSurroundingBlanks", {.Edit2 = " \t25  "}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -r 25 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Frame rate: the source's entry sends no rate and keeps each picture's
    // time; a chosen rate is sent as it always was.
    {"SourceRateEntryWithBlanks", {.Edit2 = " 同原视频 "}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"ChosenRate30AsBefore", {.Edit2 = "30"}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -r 30 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Bit rate: "同原视频" gives at most the source's own; other qualities as before.
    {"SourceQualityCappedAtTheSourcesBitRate", {}, kSilent497k, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 497k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"SourceQualityCapEveryBitRatePiece", {.Edit2 = "25", .ComboBox4 = 1}, kSilent497k, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -r 25 -b:v 497k -vol 512 -b:v 497k -map 0:1 -map 1:2 "
     "-pix_fmt yuv420p"},
    {"SourceQualityRicherSourceKeepsTheUsualRate", {}, kSilent20M, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"StandardQualityIgnoresTheSourcesBitRate", {.ComboBox2 = 1}, kSilent497k, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -aspect 4:3 "
     "-b:v 8328k -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityIgnoresTheSourcesBitRate", {.ComboBox2 = 2}, kSilent497k, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qp:v 2 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Deinterlacing: asked of the engine, which does it before any turn, size or logo.
    {"InterlacedSourceDeinterlaced", {.ComboBox5 = 1}, kInterlaced, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -deinterlace  -vf transpose=1 "
     "-map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"InterlacedSourceWithLogoDeinterlaced", {.ComboBox2 = 1, .ComboBox6 = 2}, kInterlaced, false, "/q/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -aspect 4:3 -b:v 8328k "
     "-vsync 2 -b:v 8328k -deinterlace -vf \"movie=/q/watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]\" "
     "-map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"InterlacedSourceLeftAsItIs", {.Deinterlace = TDeinterlace::diOff}, kInterlaced, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"ProgressiveSourceDeinterlacedOnRequest", {.Deinterlace = TDeinterlace::diOn}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -deinterlace -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Frame size and aspect: the aspect follows the size, and only with quality 1.
    {"StandardQualityStartUpAspect", {.ComboBox2 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -aspect 4:3 "
     "-b:v 8328k -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"StandardQualityTypedSizePortraitAspect",
     {.ComboBox2 = 1, .cboFrameSize = "720x1280", .ComboBox3 = 5}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 720x1280 -aspect 9:16 "
     "-b:v 8328k -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"StandardQualityLastAspect", {.ComboBox2 = 1, .ComboBox3 = 7}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -aspect 9:21 "
     "-b:v 8328k -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"SourceQualityIgnoresSizeAndAspect", {.ComboBox2 = 0, .cboFrameSize = "640x480", .ComboBox3 = 1}, kSilent,
     false, "/opt/quorvane/", "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // High quality by container, never with a frame size or aspect.
    {"HighQualityAsf", {.ComboBox1 = 0, .ComboBox2 = 2, .ComboBox3 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qscale:v 2 -mbd:v rd -trellis:v 1 -g:v 60 -vsync 2 "
     "-b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityMp4", {.ComboBox1 = 1, .ComboBox2 = 2, .ComboBox3 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qp:v 2 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityAvi", {.ComboBox1 = 2, .ComboBox2 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qscale:v 1 -qmin:v 1 -mbd:v rd -trellis:v 1 -vsync 2 "
     "-b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityWmv", {.ComboBox1 = 3, .ComboBox2 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qscale:v 2 -mbd:v rd -trellis:v 1 -g:v 60 -vsync 2 "
     "-b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityMov", {.ComboBox1 = 4, .ComboBox2 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qp:v 2 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityMkv", {.ComboBox1 = 5, .ComboBox2 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qp:v 2 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"HighQualityNoContainerFollowsMp4", {.ComboBox1 = -1, .ComboBox2 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -qp:v 2 -vsync 2 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Volume: entry n is n-fold louder on the scale where 256 is unchanged.
    {"VolumeFirstStep", {.ComboBox4 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vol 512 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"VolumeLastStep", {.ComboBox4 = 10}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vol 2816 -b:v 8328k -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Rotation alone.
    {"RotateClockwise", {.ComboBox5 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k  -vf transpose=1 -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"RotateCounterClockwise", {.ComboBox5 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k  -vf transpose=2 -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"RotateClockwiseAndFlip", {.ComboBox5 = 3}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k  -vf transpose=3 -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"RotateCounterClockwiseAndFlip", {.ComboBox5 = 4}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k  -vf transpose=0 -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Logo alone, and the folder forms of its path.
    {"LogoTopRight", {.ComboBox6 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf \"movie=/opt/quorvane/watermark.png "
     "[watermark]; [in] [watermark] overlay=main_w-overlay_w-10:10 [out]\" -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"LogoTopLeftFolderWithoutSlash", {.ComboBox6 = 2}, kSilent, false, "/opt/quorvane",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf \"movie=/opt/quorvane/watermark.png "
     "[watermark]; [in] [watermark] overlay=10:10 [out]\" -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"LogoFolderWithColons", {.ComboBox6 = 2}, kSilent, false, "/srv/a:b/c:d/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf \"movie=/srv/a\\\\:b/c\\\\:d/"
     "watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]\" -map 0:1 -map 1:2 -pix_fmt yuv420p"},

    // Folder names with what the option tokenizer, the filter graph or the
    // movie filter's options would read as syntax: each is escaped for every
    // level it passes, blanks only where they would be trimmed.
    {"LogoFolderWithQuote", {.ComboBox6 = 2}, kSilent, false, "/tmp/qv o'brien",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/tmp/qv o\\\'brien/)"
     R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    {"LogoFolderWithComma", {.ComboBox6 = 2}, kSilent, false, "/tmp/qv a,b/",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/tmp/qv a\,b/)"
     R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    {"LogoFolderWithBracketsAndSemicolon", {.ComboBox6 = 2}, kSilent, false, "/srv/[a;b]",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/srv/\[a\;b\]/)"
     R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    // A backslash is escaped. On POSIX it is part of the name, so a separator
    // follows; on Windows the last one is the separator.
    {"LogoFolderWithBackslashes", {.ComboBox6 = 2}, kSilent, false, R"(/srv/a\b\)",
     platform::IsSeparator('\\')
         ? R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/srv/a\\\\b\\\\)"
           R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"
         : R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/srv/a\\\\b\\\\/)"
           R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    // Backslashes before a double quote come in pairs, the quote itself escaped.
    {"LogoFolderWithDoubleQuotes", {.ComboBox6 = 2}, kSilent, false, R"(/srv/"c\")",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/srv/\"c\\\\\\\\\"/)"
     R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    // Unescaped, "/srv/k" would be taken for an option name.
    {"LogoFolderWithEquals", {.ComboBox6 = 2}, kSilent, false, "/srv/k=v",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/srv/k\\=v/)"
     R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    {"LogoFolderStartingWithBlank", {.ComboBox6 = 2}, kSilent, false, " qv",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=\\ qv/)"
     R"(watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},
    {"LogoFolderWithEverything", {.ComboBox6 = 1}, kSilent, false, R"(/tmp/qv o'brien, [a;b] \ "c":d=e)",
     R"(-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf "movie=/tmp/qv o\\\'brien\, )"
     R"(\[a\;b\] \\\\ \"c\"\\:d\\=e/watermark.png [watermark]; [in] [watermark] )"
     R"(overlay=main_w-overlay_w-10:10 [out]" -map 0:1 -map 1:2 -pix_fmt yuv420p)"},

    // Rotation and logo share one chain: rotate first, then the logo on the rotated picture.
    {"RotateThenLogoTopLeft", {.ComboBox5 = 2, .ComboBox6 = 2}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf \"movie=/opt/quorvane/watermark.png "
     "[watermark]; [in] transpose=2 [rotated]; [rotated][watermark] overlay=10:10 [out]\" -map 0:1 -map 1:2 -pix_fmt yuv420p"},
    {"FlipRotateThenLogoTopRight", {.ComboBox5 = 4, .ComboBox6 = 1}, kSilent, false, "/opt/quorvane/",
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -vf \"movie=/opt/quorvane/watermark.png "
     "[watermark]; [in] transpose=0 [rotated]; [rotated][watermark] overlay=main_w-overlay_w-10:10 [out]\" "
     "-map 0:1 -map 1:2 -pix_fmt yuv420p"},

    {"EveryPiece",
     {.ComboBox1 = 2, .ComboBox2 = 1, .cboFrameSize = "1280x720", .ComboBox3 = 1, .Edit2 = "25", .ComboBox4 = 3,
      .ComboBox5 = 1, .ComboBox6 = 1},
     {.V = 2, .VA = 0, .A = 1}, true, "/opt/quorvane/",
     "-c:a libfaac -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 1280x720 -aspect 16:9 -b:v 8328k -r 25 "
     "-b:v 8328k -vol 1024 -b:v 8328k -vf \"movie=/opt/quorvane/watermark.png [watermark]; [in] transpose=1 "
     "[rotated]; [rotated][watermark] overlay=main_w-overlay_w-10:10 [out]\" -map 0:2 -map 1:1 -map 0:0 "
     "-c:a:1 mp2 -b:a:1 64k -ar:2 22050 -disposition:a:0 default -disposition:a:1 0 -pix_fmt yuv420p"},
};

// Fixture for the table; it has no state of its own, and each instance gets one MergeCase.
class MergeOptionString : public ::testing::TestWithParam<MergeCase> {};

// Uses the overload without a plan, so the output depends only on settings, streams, library flag
// and folder.
TEST_P(MergeOptionString, MatchesExactly) {
  const MergeCase& c = GetParam();
  // An exact match, so a change anywhere in the option order fails every row it touches.
  EXPECT_EQ(BuildMergeOptions(c.settings, c.streams, c.libfaac, c.folder), c.expected);
}

// Names each instance after its row. gtest takes only letters, digits and underscores, each name
// once, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Settings, MergeOptionString, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Container i puts the i-th extension, in upper case, after the stem, and the chosen path in the
// third argument is passed over.
TEST(MergeOutputPath, AppendsTheContainersExtension) {
  // Index order is the container order the settings use: 0 ASF, 1 MP4, 2 AVI, 3 WMV, 4 MOV, 5 MKV.
  const std::string_view extensions[] = {".ASF", ".MP4", ".AVI", ".WMV", ".MOV", ".MKV"};
  for (int i = 0; i < 6; ++i) {
    // Reports which container index failed.
    SCOPED_TRACE(i);
    EXPECT_EQ(MergeOutputPath("/home/u/out/clip+song", i, "/home/u/out/clip+song.mp4"),
              std::string("/home/u/out/clip+song") + std::string(extensions[i]));
  }
}

// Outside 0 to 5 no container applies, so the chosen path comes back unchanged.
TEST(MergeOutputPath, KeepsTheOutputWithoutAContainer) {
  EXPECT_EQ(MergeOutputPath("/home/u/out/clip+song", -1, "/home/u/chosen.mp4"), "/home/u/chosen.mp4");
  // One past the last container behaves like -1.
  EXPECT_EQ(MergeOutputPath("/home/u/out/clip+song", 6, "/home/u/chosen.mp4"), "/home/u/chosen.mp4");
}

// The container entries, the extensions and the start-up values must tell the same story.
TEST(MergeEntries, StartUpValuesAndExtensionsMatchTheEntries) {
  // Default-constructed settings are the start-up values.
  const TMergeSettings startUp;
  // The start-up frame size must be the third size entry.
  EXPECT_EQ(kFrameSizeEntries[2], startUp.cboFrameSize);
  // Runs over every container entry, so an entry added without an extension shows up here.
  for (int i = 0; i < static_cast<int>(kContainerEntries.size()); ++i) {
    SCOPED_TRACE(i);
    // With an empty stem the path is just the extension, ".ASF" for 0, and substr(1) drops the
    // dot.
    const std::string extension = MergeOutputPath("", i, "").substr(1);
    // Each container entry must start with its extension's three letters.
    EXPECT_EQ(kContainerEntries[static_cast<std::size_t>(i)].substr(0, 3), extension);
  }
  // The start-up container is MP4.
  EXPECT_EQ(kContainerEntries[static_cast<std::size_t>(startUp.ComboBox1)].substr(0, 3), "MP4");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Codec values that the stream descriptions below carry and the fit function branches on.
constexpr int kH264 = 27, kVp9 = 167, kAac = 86018, kMp3 = 86017, kFlac = 86028;
// Subtitle codec values, two of them text and PGS a picture format.
constexpr int kSubrip = 94225, kMovText = 94213, kPgs = 94214;

// A container that holds everything but VP9 in AVI, FLAC only experimentally
// in MP4, subtitles only as SubRip in MKV and mov_text in MP4 and MOV.
TCopyFit FitsExceptVp9InAvi(int container, int codec) {
  // Container numbers follow the extension order: 1 MP4, 2 AVI, 4 MOV, 5 MKV. VP9 in AVI is
  // refused, which gives the picture srCodec.
  if (container == 2 && codec == kVp9) return TCopyFit::cfNo;
  // H264 in AVI fits only with start codes, and the options then add -bsf:v h264_mp4toannexb to
  // the copy.
  if (container == 2 && codec == kH264) return TCopyFit::cfStartCodes;
  // An experimental fit still copies, as srCopiedExperimental and with -strict experimental in the
  // options.
  if (container == 1 && codec == kFlac) return TCopyFit::cfExperimental;
  // SubRip goes only into MKV; elsewhere the plan converts it to a text format the container
  // takes, or drops it.
  if (codec == kSubrip) return container == 5 ? TCopyFit::cfYes : TCopyFit::cfNo;
  // mov_text goes only into MP4 and MOV, and in MKV the plan turns it into srt.
  if (codec == kMovText) return container == 1 || container == 4 ? TCopyFit::cfYes : TCopyFit::cfNo;
  // PGS picture subtitles go only into MKV and, having no text to convert, are dropped elsewhere.
  if (codec == kPgs) return container == 5 ? TCopyFit::cfYes : TCopyFit::cfNo;
  // Any other pair fits as it is.
  return TCopyFit::cfYes;
}
// A phone clip: H264 stored turned by 90, MP3 music, AAC own sound, four seconds long. The four
// seconds give "-t 4.000000" in the length rows.
constexpr TMergeStreams kPhone{.V = 0, .VA = 1, .A = 0, .VCodec = kH264, .ACodec = kMp3, .VACodec = kAac,
                               .VTurn = 90, .VDurationUs = 4'000'000};

// Quality 3 copies each stream unless a choice needs new pixels or samples, or the container
// cannot hold it.
TEST(MergePlan, LosslessCopiesWhatNeedsNoNewPixelsOrSamples) {
  using enum TStreamReason;
  const struct {
    const char* name;
    TMergeSettings settings;
    TMergeStreams streams;
    // Expected reasons for the picture, the music and the video's own sound.
    TStreamReason picture, audio, own;  // copied: srCopied or srCopiedTurned
    // -1 writes no display rotation. Otherwise it is the stored turn: the phone's 90 plus a
    // clockwise turn gives 180, and a turn back gives 0.
    int displayTurn;
  } cases[] = {
      {"everything copied", {.ComboBox2 = 3}, kPhone, srCopied, srCopied, srCopied, -1},
      {"turn on mp4 stored", {.ComboBox2 = 3, .ComboBox5 = 1}, kPhone, srCopiedTurned, srCopied, srCopied, 180},
      {"turn back on mov", {.ComboBox1 = 4, .ComboBox2 = 3, .ComboBox5 = 2}, kPhone, srCopiedTurned, srCopied, srCopied, 0},
      {"turn on mkv", {.ComboBox1 = 5, .ComboBox2 = 3, .ComboBox5 = 1}, kPhone, srNoDisplayTurn, srCopied, srCopied, -1},
      // The source's own turn would be lost where no display rotation is stored.
      {"phone into mkv", {.ComboBox1 = 5, .ComboBox2 = 3}, kPhone, srNoDisplayTurn, srCopied, srCopied, -1},
      {"phone into avi", {.ComboBox1 = 2, .ComboBox2 = 3}, kPhone, srNoDisplayTurn, srCopied, srCopied, -1},
      {"phone into mov", {.ComboBox1 = 4, .ComboBox2 = 3}, kPhone, srCopied, srCopied, srCopied, -1},
      {"upright into mkv", {.ComboBox1 = 5, .ComboBox2 = 3}, {.VA = -1, .VCodec = kH264, .ACodec = kMp3, .VTurn = 0},
       srCopied, srCopied, srNoSound, -1},
      {"flac into mp4", {.ComboBox2 = 3}, {.VA = -1, .VCodec = kH264, .ACodec = kFlac}, srCopied, srCopiedExperimental,
       srNoSound, -1},
      {"flip", {.ComboBox2 = 3, .ComboBox5 = 3}, kPhone, srFlip, srCopied, srCopied, -1},
      {"logo", {.ComboBox2 = 3, .ComboBox6 = 1}, kPhone, srLogo, srCopied, srCopied, -1},
      {"size", {.ComboBox2 = 3, .LosslessSize = true}, kPhone, srFrameSize, srCopied, srCopied, -1},
      {"volume", {.ComboBox2 = 3, .ComboBox4 = 1}, kPhone, srCopied, srVolume, srVolume, -1},
      {"drift", {.ComboBox2 = 3, .AudioDriftPpm = 40}, kPhone, srCopied, srDrift, srCopied, -1},
      {"vp9 into avi", {.ComboBox1 = 2, .ComboBox2 = 3}, {.V = 0, .VA = -1, .A = 0, .VCodec = kVp9, .ACodec = kMp3},
       srCodec, srCopied, srNoSound, -1},
      {"own sound dropped", {.ComboBox2 = 3, .KeepOwnSound = false}, kPhone, srCopied, srCopied, srDroppedByChoice, -1},
      {"other qualities encode", {.ComboBox2 = 2}, kPhone, srQuality, srQuality, srQuality, -1},
  };
  // Every row uses the same fit function, so only settings and streams vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMergePlan plan = PlanMerge(c.settings, c.streams, FitsExceptVp9InAvi);
    EXPECT_EQ(plan.Picture.Reason, c.picture);
    // The copy flag must agree with the reason, and only the copied reasons may copy.
    EXPECT_EQ(plan.Picture.Copy, c.picture == srCopied || c.picture == srCopiedTurned);
    EXPECT_EQ(plan.Audio.Reason, c.audio);
    // An experimental fit copies the music as well.
    EXPECT_EQ(plan.Audio.Copy, c.audio == srCopied || c.audio == srCopiedExperimental);
    EXPECT_EQ(plan.OwnAudio.Reason, c.own);
    // The own sound has no experimental case, so only srCopied copies it.
    EXPECT_EQ(plan.OwnAudio.Copy, c.own == srCopied);
    // Counted as dropped when the video has none or the user leaves it out, not when it is
    // re-encoded.
    EXPECT_EQ(plan.OwnAudio.Dropped, c.own == srNoSound || c.own == srDroppedByChoice);
    // Display rotation is written only where a copy is turned on a container that stores it.
    EXPECT_EQ(plan.DisplayTurn, c.displayTurn);
  }
  // Without knowing what the container holds, nothing is copied.
  EXPECT_FALSE(PlanMerge({.ComboBox2 = 3}, kPhone, {}).Picture.Copy);
}

// Each plan is fed back into BuildMergeOptions, and the music input's options are checked on their
// own.
TEST(MergePlan, OptionsOfALosslessMergeAndTheChoices) {
  const struct {
    const char* name;
    TMergeSettings settings;
    // In "turned, louder" the volume re-encodes both sound tracks, yet the picture is still copied
    // with -display_rotation 180. A 1500 ms delay becomes "-itsoffset 1.500", and -250 becomes
    // "-ss 0.250", which cuts the music's first quarter second. A loop adds "-stream_loop -1", and
    // "-t 4.000000" from the phone's 4,000,000 us ends it.
    std::string_view options, audioInput;
  } cases[] = {
      {"all copied", {.ComboBox2 = 3}, "-c:a:0 copy -c:v copy -map 0:0 -map 1:0 -map 0:1 -c:a:1 copy "
       "-disposition:a:0 default -disposition:a:1 0", ""},
      {"turned, louder", {.ComboBox2 = 3, .ComboBox4 = 1, .ComboBox5 = 1},
       "-c:a:0 aac -strict experimental -b:a:0 128k -ar:a:0 44100 -c:v copy -display_rotation:v:0 180 -vol 512 "
       "-map 0:0 -map 1:0 -map 0:1 -c:a:1 mp2 -b:a:1 64k -ar:a:1 22050 -disposition:a:0 default -disposition:a:1 0", ""},
      {"logo needs encoding", {.ComboBox2 = 3, .ComboBox6 = 2},
       "-c:a:0 copy -vsync 2 -b:v 8328k -vf \"movie=/q/watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]\" "
       "-map 0:0 -map 1:0 -map 0:1 -c:a:1 copy -disposition:a:0 default -disposition:a:1 0 -pix_fmt yuv420p", ""},
      {"as long as the video, delayed", {.ComboBox2 = 3, .KeepOwnSound = false, .AudioDelayMs = 1500, .Length = TLength::lnVideo},
       "-c:a:0 copy -c:v copy -map 0:0 -map 1:0 -t 4.000000", "-itsoffset 1.500"},
      {"flac copied into mp4 with the experimental flag", {.ComboBox2 = 3, .KeepOwnSound = false},
       "-c:a:0 copy -c:v copy -map 0:0 -map 1:0 -strict experimental", ""},
      {"h264 into avi with start codes", {.ComboBox1 = 2, .ComboBox2 = 3, .KeepOwnSound = false},
       "-c:a:0 copy -c:v copy -bsf:v h264_mp4toannexb -map 0:0 -map 1:0", ""},
      {"a drifting recording stretched, its track alone encoded",
       {.ComboBox2 = 3, .AudioDelayMs = 1200, .AudioDriftPpm = 40},
       "-c:a:0 aac -strict experimental -b:a:0 128k -ar:a:0 44100 -c:v copy -filter:a:0 "
       "aresample=48000,asetrate=45817,aresample=48000,asetrate=50285,aresample=48000 -map 0:0 -map 1:0 -map 0:1 "
       "-c:a:1 copy -disposition:a:0 default -disposition:a:1 0",
       "-itsoffset 1.200"},
      {"looped under the video, earlier", {.KeepOwnSound = false, .AudioDelayMs = -250, .Length = TLength::lnLoop},
       "-c:a aac -strict experimental -b:a 128k -ar 44100 -vsync 2 -b:v 8328k -map 0:0 -map 1:0 -t 4.000000 -pix_fmt yuv420p",
       "-ss 0.250 -stream_loop -1"},
  };
  // The streams are copied per row, so one row's edits do not reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMergeStreams streams = kPhone;
    // The row is picked by its name and gets FLAC music, which MP4 holds only experimentally.
    if (std::string_view(c.name).starts_with("flac")) streams.ACodec = kFlac;
    // With the phone's 90 the AVI copy would be srNoDisplayTurn. At 0 it copies and takes the
    // start-code filter.
    if (c.settings.ComboBox1 == 2) streams.VTurn = 0;  // AVI stores no turn
    // The plan sees the edited streams.
    const TMergePlan plan = PlanMerge(c.settings, streams, FitsExceptVp9InAvi);
    // The same plan goes into the options, so copies and encodes follow its reasons.
    EXPECT_EQ(BuildMergeOptions(c.settings, streams, false, "/q", plan), c.options);
    // Built from kPhone, whose four seconds are the known end a loop needs.
    EXPECT_EQ(BuildAudioInputOptions(c.settings, kPhone), c.audioInput);
  }
  // A loop without a known end would never stop.
  EXPECT_EQ(BuildAudioInputOptions({.Length = TLength::lnLoop}, {}), "");
}

// The video's extra tracks follow our two tracks where the container holds them. They are
// converted where another text format fits, and dropped otherwise.
TEST(MergePlan, TheVideosOtherTracksFollowOursWhereTheContainerHoldsThem) {
  using enum TStreamReason;
  TMergeStreams streams = kPhone;
  // Upright, so the turn decides nothing and only the extras differ between containers.
  streams.VTurn = 0;
  // A second sound, then SubRip, PGS and mov_text subtitles, as streams 0:2 to 0:5.
  streams.Extras = {{.Index = 2, .Codec = kAac},
                    {.Index = 3, .Subtitle = true, .Codec = kSubrip, .TextSubtitle = true},
                    {.Index = 4, .Subtitle = true, .Codec = kPgs},
                    {.Index = 5, .Subtitle = true, .Codec = kMovText, .TextSubtitle = true}};
  struct TWant {
    TStreamReason reason;
    bool copy, dropped;
    const char* into;
  };
  // Shared expectations for an extra copied as it is, and for one dropped because the container
  // holds no subtitles.
  const TWant copied{srCopied, true, false, ""}, noSubtitles{srNoSubtitles, false, true, ""};
  // In MKV mov_text becomes srt, and in MP4 and MOV SubRip becomes mov_text while PGS is dropped.
  // AVI takes no subtitles, and its louder extra sound is encoded to aac. With KeepExtraTracks
  // false each extra is dropped by choice.
  const struct {
    const char* name;
    TMergeSettings settings;
    TWant sound, srt, pgs, movText;
    std::string_view options;  // from the first -map on
  } cases[] = {
      {"mkv lossless", {.ComboBox1 = 5, .ComboBox2 = 3}, copied, copied, copied, {srSubtitleText, false, false, "srt"},
       "-map 0:0 -map 1:0 -map 0:1 -c:a:1 copy -disposition:a:0 default -disposition:a:1 0 -map 0:2 -c:a:2 copy "
       "-disposition:a:2 0 -map 0:3 -c:s:0 copy -map 0:4 -c:s:1 copy -map 0:5 -c:s:2 srt"},
      {"mp4 lossless", {.ComboBox2 = 3}, copied, {srSubtitleText, false, false, "mov_text"},
       {srPictureSubtitles, false, true, ""}, copied,
       "-map 0:0 -map 1:0 -map 0:1 -c:a:1 copy -disposition:a:0 default -disposition:a:1 0 -map 0:2 -c:a:2 copy "
       "-disposition:a:2 0 -map 0:3 -c:s:0 mov_text -map 0:5 -c:s:1 copy"},
      {"mov re-encoded", {.ComboBox1 = 4}, {srQuality, false, false, ""}, {srSubtitleText, false, false, "mov_text"},
       {srPictureSubtitles, false, true, ""}, copied,
       "-map 0:0 -map 1:0 -map 0:1 -c:a:1 mp2 -b:a:1 64k -ar:2 22050 -disposition:a:0 default -disposition:a:1 0 "
       "-map 0:2 -disposition:a:2 0 -map 0:3 -c:s:0 mov_text -map 0:5 -c:s:1 copy -pix_fmt yuv420p"},
      {"avi louder, no own sound", {.ComboBox1 = 2, .ComboBox2 = 3, .ComboBox4 = 1, .KeepOwnSound = false},
       {srVolume, false, false, ""}, noSubtitles, noSubtitles, noSubtitles,
       "-map 0:0 -map 1:0 -map 0:2 -c:a:1 aac -strict experimental -b:a:1 128k -disposition:a:1 0 "
       "-disposition:a:0 default"},
      {"left out", {.ComboBox1 = 5, .ComboBox2 = 3, .KeepExtraTracks = false}, {srDroppedByChoice, false, true, ""},
       {srDroppedByChoice, false, true, ""}, {srDroppedByChoice, false, true, ""}, {srDroppedByChoice, false, true, ""},
       "-map 0:0 -map 1:0 -map 0:1 -c:a:1 copy -disposition:a:0 default -disposition:a:1 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is built once and used both for the reason checks and for the options.
    const TMergePlan plan = PlanMerge(c.settings, streams, FitsExceptVp9InAvi);
    // Stops the row before the loop indexes past a shorter list.
    ASSERT_EQ(plan.Extras.size(), 4u);
    const TWant* wants[] = {&c.sound, &c.srt, &c.pgs, &c.movText};
    // The want order matches the Extras order above.
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // The plan keeps the extras in the streams' order and under their own indexes.
      EXPECT_EQ(plan.Extras[i].Index, streams.Extras[i].Index);
      EXPECT_EQ(plan.Extras[i].Reason, wants[i]->reason);
      EXPECT_EQ(plan.Extras[i].Copy, wants[i]->copy);
      EXPECT_EQ(plan.Extras[i].Dropped, wants[i]->dropped);
      // Into names the subtitle format a conversion produces, and stays empty for copies and
      // drops.
      EXPECT_EQ(plan.Extras[i].Into, wants[i]->into);
    }
    // Passes the plan so the extras' copy, conversion or drop reach the options.
    const std::string options = BuildMergeOptions(c.settings, streams, false, "/q", plan);
    // Compares from the first map on, and +1 drops the blank before it.
    EXPECT_EQ(options.substr(options.find(" -map ") + 1), c.options);
  }
  // The plan names each of them with what happens and why.
  const TMergePlan mp4 = PlanMerge({.ComboBox2 = 3}, streams, FitsExceptVp9InAvi);
  // From the extra sound on, each extra reads as its kind, input:index, outcome and reason in
  // brackets, joined by semicolons.
  EXPECT_EQ(PlanText(mp4).substr(PlanText(mp4).find("; sound 0:2")),
            "; sound 0:2: copied (nothing asks for new pixels or samples)"
            "; subtitles 0:3: encoded as mov_text (the container takes its subtitles in another text format)"
            "; subtitles 0:4: none (the container cannot hold these picture subtitles)"
            "; subtitles 0:5: copied (nothing asks for new pixels or samples)");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A copy keeps the fields (players deinterlace them); only "on" makes a
// lossless merge encode, and an encoded picture is deinterlaced by the setting.
TEST(MergePlan, DeinterlacesOnlyAnEncodedPicture) {
  using enum TStreamReason;
  // Every pair fits, so only the interlacing choices decide.
  auto fitsAll = [](int, int) { return TCopyFit::cfYes; };
  // Interlaced H264 without own sound.
  constexpr TMergeStreams kTape{.V = 0, .VA = -1, .A = 0, .VCodec = kH264, .ACodec = kMp3, .VInterlaced = true};
  // The same source, progressive.
  constexpr TMergeStreams kFilm{.V = 0, .VA = -1, .A = 0, .VCodec = kH264, .ACodec = kMp3};
  // In these rows a copy keeps the fields under auto and off, and "on" forces an encode even of a
  // progressive source. Encoding under auto deinterlaces only an interlaced source, and "off"
  // leaves it.
  const struct {
    const char* name;
    TMergeSettings settings;
    TMergeStreams streams;
    TStreamReason picture;
    bool copy, deinterlace;
    // An empty text skips the check for rows where only the reason matters.
    std::string_view text;  // PlanText's picture part
  } cases[] = {
      {"copy auto", {.ComboBox2 = 3}, kTape, srCopiedInterlaced, true, false,
       "picture: copied (interlaced, kept as it is for the player to deinterlace)"},
      {"copy off", {.ComboBox2 = 3, .Deinterlace = TDeinterlace::diOff}, kTape, srCopiedInterlaced, true, false, ""},
      {"copy on", {.ComboBox2 = 3, .Deinterlace = TDeinterlace::diOn}, kTape, srDeinterlace, false, true,
       "picture: encoded (deinterlacing needs new pixels), deinterlaced"},
      {"copy on progressive", {.ComboBox2 = 3, .Deinterlace = TDeinterlace::diOn}, kFilm, srDeinterlace, false, true, ""},
      {"copy progressive", {.ComboBox2 = 3}, kFilm, srCopied, true, false, ""},
      {"copy turned", {.ComboBox2 = 3, .ComboBox5 = 1}, kTape, srCopiedTurned, true, false, ""},
      {"logo on lossless", {.ComboBox2 = 3, .ComboBox6 = 1}, kTape, srLogo, false, true,
       "picture: encoded (a logo needs new pixels), deinterlaced"},
      {"encode auto", {}, kTape, srQuality, false, true, ""},
      {"encode auto progressive", {}, kFilm, srQuality, false, false, "picture: encoded (the quality setting re-encodes)"},
      {"encode off", {.Deinterlace = TDeinterlace::diOff}, kTape, srQuality, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan's Deinterlace flag, not the setting, is what the options follow.
    const TMergePlan plan = PlanMerge(c.settings, c.streams, fitsAll);
    EXPECT_EQ(plan.Picture.Reason, c.picture);
    EXPECT_EQ(plan.Picture.Copy, c.copy);
    EXPECT_EQ(plan.Deinterlace, c.deinterlace);
    if (!c.text.empty()) {
      const std::string text = PlanText(plan);
      // The picture's part is the text before the first semicolon.
      EXPECT_EQ(text.substr(0, text.find(';')), c.text);
    }
    // The plan goes in so the options can add -deinterlace.
    const std::string options = BuildMergeOptions(c.settings, c.streams, false, "/q", plan);
    // The options carry -deinterlace exactly when the plan says so; the search includes its
    // leading blank.
    EXPECT_EQ(options.find(" -deinterlace") != std::string::npos, c.deinterlace) << options;
  }
}

// The stretch a drift asks for, to a few parts in 1e8 (18 us over 10 minutes),
// whichever way the clock runs.
TEST(DriftFilter, StretchesByTheDriftExactly) {
  // Both signs, fractions and a large drift.
  for (const double ppm : {40.0, -40.0, 10.5, -13.7, 123.456, 999.0}) {
    SCOPED_TRACE(ppm);
    const std::string chain = DriftFilter(ppm);
    long long first = 0, second = 0;
    // The chain is two asetrate stages between resamples to 48000, and the parse must find both
    // rates.
    ASSERT_EQ(std::sscanf(chain.c_str(), "aresample=48000,asetrate=%lld,aresample=48000,asetrate=%lld,aresample=48000",
                          &first, &second),
              2)
        << chain;
    // The two rates must multiply out to the drift: 48000²/(first·second) = 1 + ppm/1e6 within
    // 3e-8. For 40 ppm the plan test expects 45817 and 50285: 2,304,000,000 / 2,303,907,845 ≈
    // 1.00004.
    EXPECT_NEAR(48000.0 * 48000.0 / (static_cast<double>(first) * static_cast<double>(second)), 1 + ppm / 1e6, 3e-8);
    // The sound stays within 5 % of its pitch on the way.
    EXPECT_NEAR(first, 48000, 2400);
  }
}

// An accepted result becomes the delay in whole milliseconds (on the
// stretched track's clock when it drifts) and the drift; a refused one changes nothing.
TEST(ApplySyncResult, DelayAndDriftAsTheMergeTakesThem) {
  // Offsets are seconds rounded to whole ms: 2.5004 gives 2500, -1.7006 gives -1701 and 0.0004
  // gives 0. At 40 ppm, 30 s becomes 29.9988 s on the stretched clock, so 29999 ms, and -30 s
  // gives -29999.
  const struct {
    bool accepted;
    double offset, drift;
    // The delay after the call: 77 when the result is refused.
    int delayMs;
  } cases[] = {
      {true, 2.5004, 0, 2500},  {true, -1.7006, 0, -1701}, {true, 0.0004, 0, 0},
      {true, 30, 40, 29999},    {true, -30, 40, -29999},   {false, 2.5, 40, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    sync::TSyncResult result;
    result.Accepted = c.accepted;
    result.Offset = c.offset;
    result.DriftPpm = c.drift;
    // Starts at 77, so a refused result can be seen to leave the delay alone.
    TMergeSettings settings{.AudioDelayMs = 77};
    // Edits the settings in place.
    ApplySyncResult(result, settings);
    EXPECT_EQ(settings.AudioDelayMs, c.delayMs);
    // The drift is taken only from an accepted result, and after a refused one it reads 0.
    EXPECT_EQ(settings.AudioDriftPpm, c.accepted ? c.drift : 0);
  }
}

}  // namespace
}  // namespace qv
