/*
 * Turns the words of the merge command into TMergeArguments and writes its help, both driven by
 * the kOptions table. ParseMergeArguments finds a row by its short or long name and takes its
 * value from --name=value or the next word. SetValue then sets a switch, stores the value's
 * position in a TMergeSettings field, or hands the text to the row's setter, which returns a
 * problem text or an empty string. After the words come the file pairs, the list file and the
 * rules between options, which turn switches into settings and add notes for options that have no
 * effect. MergeOutput and BatchOutput derive output paths from the result.
 */
#include "cli/MergeArguments.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <charconv>
#include <cctype>
#include <filesystem>
#include <span>
#include <string_view>

#include "merge/MergeInput.h"
#include "merge/TrackNames.h"
#include "runtime/platform/Files.h"
#include "runtime/platform/PathRules.h"

namespace qv::cli {
namespace {

// One value an option takes and what it does. The index and name options
// take exactly these values; the position of the value in its list is the
// window's list index.
struct TValueMeaning {
  // Value is exactly what the user types; in Meaning a newline starts a line that the help indents
  // under the first.
  std::string_view Value, Meaning;
};

// The window's container list, by the extension each entry writes.
constexpr TValueMeaning kContainers[] = {
    {"asf", "ASF: for phones, car players and computers"},
    {"mp4", "MP4: for phones, MP4 players, PSP, car devices, iPad, iPhone (default)"},
    {"avi", "AVI: for computers and some phones, car and MP4 players"},
    {"wmv", "WMV: for computers and some MP4 players"},
    {"mov", "MOV: for computers and Apple devices"},
    {"mkv", "MKV: for computers; can hold several audio tracks and subtitles"},
};
// The position of the value is stored in ComboBox2; --copy later sets the same field to
// kLosslessQuality.
constexpr TValueMeaning kQualities[] = {
    {"0", "same as the source: its size, the container's usual encoder, at most the\n"
          "source's bit rate (default)"},
    {"1", "standard: MPEG-4 at the --size frame size and the --aspect shape"},
    {"2", "high: the source's size, the usual encoder at a finer quality than 0"},
    {"3", "lossless: each stream is copied when the container can hold it and no\n"
          "option needs new pixels or samples (--logo, --size, a flip, --volume);\n"
          "--rotate 1 or 2 into mp4 or mov is stored as a display rotation"},
};
constexpr TValueMeaning kLengths[] = {
    {"longer", "as the longer of the two files (default)"},
    {"video", "as the video: the audio file's sound is cut there, or ends before"},
    {"loop", "as the video, with the audio file played again and again under it; its\n"
             "passes join with a 50 ms crossfade when its length is known and at most 4\n"
             "minutes (the track is then encoded, also with --quality 3)"},
};
constexpr TValueMeaning kDeinterlaces[] = {
    {"auto", "when VIDEO says it is interlaced and the picture is re-encoded (default)"},
    {"on", "always; with --quality 3 the picture is then re-encoded"},
    {"off", "never: interlaced pictures are encoded as they are"},
};
constexpr TValueMeaning kAspects[] = {
    {"0", "standard 4:3 (default)"}, {"1", "wide 16:9"},  {"2", "wide 16:10"},  {"3", "ultra-wide 21:9"},
    {"4", "phone 3:4"},              {"5", "phone 9:16"}, {"6", "phone 10:16"}, {"7", "phone 9:21"},
};
// Only the values matter here: the --volume row sets ListValues to false because its Help already
// explains them.
constexpr TValueMeaning kVolumes[] = {
    {"0", ""}, {"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}, {"6", ""}, {"7", ""}, {"8", ""}, {"9", ""}, {"10", ""},
};
// What the pictures look like afterwards. The window's entry 3 reads "then
// flipped left to right", but the transpose it sends (3) flips the turned
// picture upside down; the help says what the user will see.
constexpr TValueMeaning kRotations[] = {
    {"0", "kept as it is (default)"},
    {"1", "turned 90° clockwise"},
    {"2", "turned 90° counter-clockwise"},
    {"3", "turned 90° clockwise, then flipped upside down"},
    {"4", "turned 90° counter-clockwise, then flipped upside down"},
};
constexpr TValueMeaning kLogos[] = {
    {"0", "none (default)"},
    {"1", "in the top right corner"},
    {"2", "in the top left corner"},
};

using TSetter = std::string (*)(TMergeArguments&, const std::string& value);
// An option of two values, such as --title N TEXT.
using TPairSetter = std::string (*)(TMergeArguments&, const std::string& first, const std::string& second);

// One option. A switch has no ValueName and sets Switch. An option with
// Values takes one of them and stores its position in Index; any other
// option with a value hands it to Set.
struct TOptionRow {
  // Each name is either empty or the exact word with its dashes, since FindOption compares the
  // whole word.
  std::string_view Short{}, Long{};
  std::string_view ValueName{};
  std::string_view Help{};  // lines after the first are indented under it
  std::span<const TValueMeaning> Values{};
  // A member of TMergeSettings: a row with an Index stores the value's position there, and its Set
  // is not called.
  int TMergeSettings::*Index = nullptr;
  // Called with the value's text when the row has no Index; it returns a problem text, or an empty
  // string on success.
  TSetter Set = nullptr;
  bool ListValues = true;  // false: Help already says what the values do
  // A member of TMergeArguments that SetValue sets to true. Only an empty ValueName stops a value
  // from being read, so switch rows leave ValueName empty.
  bool TMergeArguments::*Switch = nullptr;
  // When this is set, the parser calls it with the value and the word after it, and SetValue is
  // never reached.
  TPairSetter SetPair = nullptr;  // takes the word after the value too
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The position of value in values; -1 when it is none of them.
int ValueIndex(std::span<const TValueMeaning> values, std::string_view value) {
  // The comparison is exact and case-sensitive: "MP4" is not found among the containers.
  const auto it = std::find_if(values.begin(), values.end(), [&value](const TValueMeaning& v) { return v.Value == value; });
  return it == values.end() ? -1 : static_cast<int>(it - values.begin());
}

std::string SetSize(TMergeArguments& a, const std::string& value) {
  // Any other result of FrameSizeCheck accepts the value.
  switch (FrameSizeCheck(value)) {
    case TSettingProblem::spFrameSizeForm:
      return "--size " + Quoted(value) + " is not a frame size: write WIDTHxHEIGHT, for example 320x240";
    case TSettingProblem::spFrameSizeOdd:
      return "--size " + Quoted(value) + ": the width and the height must be even numbers";
    default:
      a.Settings.cboFrameSize = value;
      return {};
  }
}

std::string SetFrameRate(TMergeArguments& a, const std::string& value) {
  // "source" is matched before the rate check and stored as kSourceFrameRate.
  if (value == "source") {
    a.Settings.Edit2 = kSourceFrameRate;
    return {};
  }
  if (FrameRateCheck(value) != TSettingProblem::spNone)
    return "--fps " + Quoted(value) +
           " is not a frame rate: give source, a number above 0, for example 30 or 29.97, or a fraction such as "
           "30000/1001";
  a.Settings.Edit2 = value;
  return {};
}

std::string SetJobs(TMergeArguments& a, const std::string& value) {
  int n = 0;
  // from_chars must use up the whole word, so "4x" and " 4" fail, and so does "+4", since
  // from_chars reads no plus sign for integers.
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || ptr != value.data() + value.size() || n < 1 || n > 16)
    return "--jobs " + Quoted(value) + " is not a number of jobs: give 1 to 16";
  a.Jobs = n;
  return {};
}

std::string SetDelay(TMergeArguments& a, const std::string& value) {
  int ms = 0;
  const char* end = value.data() + value.size();
  // A leading plus is skipped by hand because from_chars rejects it: "+250" reads as 250.
  const char* first = value.data() + (value.starts_with('+') ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, end, ms);
  // The limit is one hour either way, plus or minus 3,600,000 ms.
  if (ec != std::errc() || ptr != end || value.empty() || ms < -3600000 || ms > 3600000)
    return "--delay " + Quoted(value) + " is not a delay: give whole milliseconds, for example 250 or -1200";
  // DelayGiven lets the later check reject --delay given together with --sync auto.
  a.Settings.AudioDelayMs = ms;
  a.DelayGiven = true;
  return {};
}

constexpr TValueMeaning kSyncs[] = {
    {"off", "the audio file's sound as it is, or as --delay moves it (default)"},
    {"auto", "the offset found by matching the audio file against VIDEO's own sound,\n"
             "and a clock drift above 10 ppm corrected (the track is then encoded); a\n"
             "weak or ambiguous match merges nothing and says why"},
};

// Called with one of kSyncs (SetValue checks).
std::string SetSync(TMergeArguments& a, const std::string& value) {
  // Any value other than auto turns automatic sync off.
  a.SyncAuto = value == "auto";
  return {};
}

// A number of decibels within [low, high], as "-12", "+3" or "-14.5".
bool ReadDecibels(const std::string& value, double low, double high, double& db) {
  // Decimals are read: "-14.5" gives -14.5, and "+3" gives 3 once the plus is skipped. db may
  // already hold the number when the range check then returns false.
  const char* first = value.data() + (value.starts_with('+') ? 1 : 0);
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(first, end, db);
  return ec == std::errc() && ptr == end && !value.empty() && db >= low && db <= high;
}

std::string SetMusicLevel(TMergeArguments& a, const std::string& value) {
  if (!ReadDecibels(value, -60, 20, a.Settings.MusicLevelDb))
    return "--music-level " + Quoted(value) + " is not a level: give LU from -60 to 20, for example -12";
  a.MusicLevelGiven = true;
  return {};
}

std::string SetLoudness(TMergeArguments& a, const std::string& value) {
  // The range -50 to -5 never includes 0, the value that the later --volume note treats as no
  // --loudness given.
  if (!ReadDecibels(value, -50, -5, a.Settings.LoudnessLufs))
    return "--loudness " + Quoted(value) + " is not a loudness: give LUFS from -50 to -5, for example -14 or -23";
  return {};
}

// Called with one of kDeinterlaces (SetValue checks).
std::string SetDeinterlace(TMergeArguments& a, const std::string& value) {
  // The value's position in kDeinterlaces becomes the TDeinterlace value, so the list's order must
  // match the enum's.
  a.Settings.Deinterlace = static_cast<TDeinterlace>(ValueIndex(kDeinterlaces, value));
  return {};
}

// Called with one of kLengths (SetValue checks).
std::string SetLength(TMergeArguments& a, const std::string& value) {
  // Likewise, the order of kLengths must match TLength.
  a.Settings.Length = static_cast<TLength>(ValueIndex(kLengths, value));
  return {};
}

// Seconds of a fade: 0 (none) up to an hour, at most millisecond steps.
std::string SetFade(const std::string& name, const std::string& value, double& seconds) {
  double s = -1;
  const char* end = value.data() + value.size();
  // The fixed format reads "1.5" and "2" but not an exponent such as "1e1"; the negated range test
  // also rejects NaN and infinity.
  const auto [ptr, ec] = std::from_chars(value.data(), end, s, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !(s >= 0 && s <= 3600))
    return name + " " + Quoted(value) + " is not a fade: give seconds from 0 to 3600, for example 2 or 1.5";
  seconds = s;
  return {};
}

// The output's audio track number of --title and --lang.
std::string TrackNumber(const std::string& name, const std::string& value, int& track) {
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), track);
  // Track 1 is the audio file's; the top track number is kMaxTrackNumber.
  if (ec != std::errc() || ptr != value.data() + value.size() || track < 1 || track > kMaxTrackNumber)
    return name + " " + Quoted(value) + " is not a track number: give the output's audio track from 1 (1 is the audio "
                                         "file's), then the text";
  return {};
}

std::string SetTitle(TMergeArguments& a, const std::string& number, const std::string& title) {
  int track = 0;
  // The number is checked before the text, so a bad number is reported first.
  if (std::string problem = TrackNumber("--title", number, track); !problem.empty()) return problem;
  if (std::string problem = TitleProblem(title); !problem.empty())
    return "--title " + number + " " + Quoted(title) + ": " + problem;
  SetTrackTitle(a.Settings, track, title);
  return {};
}

std::string SetLanguage(TMergeArguments& a, const std::string& number, const std::string& code) {
  int track = 0;
  if (std::string problem = TrackNumber("--lang", number, track); !problem.empty()) return problem;
  if (std::string problem = LanguageProblem(code); !problem.empty()) return "--lang " + number + ": " + problem;
  SetTrackLanguage(a.Settings, track, LanguageCode(code));
  return {};
}

// The table's order is the order of the help text. Rows are found by exact name, so every short
// and long name must appear only once.
const TOptionRow kOptions[] = {
    {.Short = "-o",
     .ValueName = "OUT",
     .Help = "the output file; without it $HOME/我的视频音频合并文件/VIDEO+AUDIO.MP4.\n"
             "Its extension chooses the container: .asf .mp4 .avi .wmv .mov or .mkv;\n"
             "with --container any extension is replaced by the container's.",
     .Set = [](TMergeArguments& a, const std::string& v) {
       a.Output = v;
       return std::string();
     }},
    {.Long = "--container",
     .ValueName = "NAME",
     .Help = "the output container, else OUT's extension, else mp4:",
     .Values = kContainers,
     .Index = &TMergeSettings::ComboBox1},
    {.Long = "--quality",
     .ValueName = "N",
     .Help = "picture quality:",
     .Values = kQualities,
     .Index = &TMergeSettings::ComboBox2},
    {.Long = "--copy", .Help = "the same as --quality 3: nothing re-encoded that need not be",
     .Switch = &TMergeArguments::Copy},
    {.Long = "--size",
     .ValueName = "WxH",
     .Help = "frame size with --quality 1 or 3: even numbers, 320x240 by default; the window\n"
             "offers 160x120 320x200 320x240 640x350 640x480 800x600 1024x768 1280x720\n"
             "1280x1024 1366x768 1600x1024 1600x1200 1920x1080 1920x1200 2048x1536\n"
             "2560x1600 3200x2048 3840x2400 5120x4096 6400x4096 7680x4800",
     .Set = SetSize},
    {.Long = "--aspect",
     .ValueName = "N",
     .Help = "picture shape with --quality 1:",
     .Values = kAspects,
     .Index = &TMergeSettings::ComboBox3},
    {.Long = "--fps",
     .ValueName = "RATE",
     .Help = "frame rate: source (default) keeps VIDEO's rate, each picture once at its\n"
             "own time (also for a variable rate); or a number above 0 or a fraction N/D,\n"
             "which copies or drops pictures to that fixed rate",
     .Set = SetFrameRate},
    {.Long = "--deinterlace",
     .ValueName = "MODE",
     .Help = "deinterlacing of the picture:",
     .Values = kDeinterlaces,
     .Set = SetDeinterlace},
    {.Long = "--volume",
     .ValueName = "N",
     .Help = "volume of the sound:\n"
             "  0        unchanged (default)\n"
             "  1 to 10  n+1 times as loud: 1 doubles it, 10 makes it 11 times as loud",
     .Values = kVolumes,
     .Index = &TMergeSettings::ComboBox4,
     .ListValues = false},
    {.Long = "--rotate", .ValueName = "N", .Help = "the pictures:", .Values = kRotations,
     .Index = &TMergeSettings::ComboBox5},
    {.Long = "--logo", .ValueName = "N", .Help = "the logo watermark.png laid over the picture:", .Values = kLogos,
     .Index = &TMergeSettings::ComboBox6},
    {.Long = "--drop-own-sound", .Help = "leave VIDEO's own sound out (it is the second track by default)",
     .Switch = &TMergeArguments::DropOwnSound},
    {.Long = "--mix",
     .Help = "track 1 is VIDEO's own sound with AUDIO's music under it (players that play\n"
             "only the first track then play both); without own sound, the music alone",
     .Switch = &TMergeArguments::Mix},
    {.Long = "--music-level",
     .ValueName = "DB",
     .Help = "with --mix, the music's loudness against the own sound's, measured (EBU R128),\n"
             "in LU: -12 by default",
     .Set = SetMusicLevel},
    {.Long = "--duck", .Help = "with --mix, the music drops while the own sound is active (default)",
     .Switch = &TMergeArguments::Duck},
    {.Long = "--no-duck", .Help = "with --mix, the music stays at its level throughout",
     .Switch = &TMergeArguments::NoDuck},
    {.Long = "--loudness",
     .ValueName = "LUFS",
     .Help = "each sound track written at this integrated loudness, measured first, its\n"
             "true peak at most -1 dBTP: -14 for the web, -23 for broadcast; with\n"
             "--quality 3 the tracks are then encoded",
     .Set = SetLoudness},
    {.Long = "--no-extra-tracks",
     .Help = "leave VIDEO's other sound and subtitle tracks out (kept after the others by default)",
     .Switch = &TMergeArguments::NoExtraTracks},
    {.Long = "--delay",
     .ValueName = "MS",
     .Help = "the audio file's sound later (positive) or earlier (negative: its\n"
             "beginning is skipped), in milliseconds",
     .Set = SetDelay},
    {.Long = "--sync", .ValueName = "MODE", .Help = "lining the audio file up with VIDEO:", .Values = kSyncs,
     .Set = SetSync},
    {.Long = "--length", .ValueName = "MODE", .Help = "how long the output is:", .Values = kLengths, .Set = SetLength},
    {.Long = "--fade-in",
     .ValueName = "S",
     .Help = "the audio file's sound fades in over S seconds from where it starts",
     .Set = [](TMergeArguments& a, const std::string& v) { return SetFade("--fade-in", v, a.Settings.FadeInSec); }},
    {.Long = "--fade-out",
     .ValueName = "S",
     .Help = "the audio file's sound fades out over S seconds to where it ends: its own\n"
             "end, or VIDEO's last frame with --length video or loop. A fade encodes the\n"
             "audio file's track, also with --quality 3",
     .Set = [](TMergeArguments& a, const std::string& v) { return SetFade("--fade-out", v, a.Settings.FadeOutSec); }},
    {.Long = "--title",
     .ValueName = "N TEXT",
     .Help = "the title of the output's audio track N (from 1: the audio file's, then\n"
             "VIDEO's own sound, then VIDEO's other sound tracks). Each track is named in\n"
             "Chinese after what it holds unless given a title; ASF and WMV keep no titles",
     .SetPair = SetTitle},
    {.Long = "--lang",
     .ValueName = "N CODE",
     .Help = "the language of the output's audio track N, an ISO 639-2 code such as eng,\n"
             "zho or jpn; by default its source's, else und (undetermined). AVI keeps no\n"
             "languages, MOV only those of its own list",
     .SetPair = SetLanguage},
    {.Long = "--list",
     .ValueName = "FILE",
     .Help = "more pairs to merge, one a line: VIDEO, a tab, AUDIO (# starts a comment)",
     .Set = [](TMergeArguments& a, const std::string& v) {
       a.ListFile = v;
       return std::string();
     }},
    {.Long = "--jobs", .ValueName = "N", .Help = "with several pairs, how many are merged at the same time (1 to 16)",
     .Set = SetJobs},
    {.Short = "-y", .Long = "--overwrite", .Help = "replace OUT when it exists", .Switch = &TMergeArguments::Overwrite},
    {.Long = "--dry-run",
     .Help = "probe both files, print the engine options and the output path (with\n"
             "--sync auto also the offset, drift and confidence found); write nothing",
     .Switch = &TMergeArguments::DryRun},
    {.Short = "-v",
     .Long = "--verbose",
     .Help = "print the job log: what each file holds, then how the job was built",
     .Switch = &TMergeArguments::Verbose},
    {.Short = "-h", .Long = "--help", .Help = "this text", .Switch = &TMergeArguments::Help},
    {.Long = "--version", .Help = "the program's version", .Switch = &TMergeArguments::Version},
};

// Returns the first row whose short or long name equals name exactly.
const TOptionRow* FindOption(std::string_view name) {
  for (const TOptionRow& row : kOptions)
    if (name == row.Short || name == row.Long) return &row;
  return nullptr;
}

// "-o", "--container", "-y, --overwrite"
std::string OptionNames(const TOptionRow& row) {
  if (row.Short.empty()) return std::string(row.Long);
  if (row.Long.empty()) return std::string(row.Short);
  return std::string(row.Short) + ", " + std::string(row.Long);
}

// "0 to 10" for numbered values, "asf, mp4, ... or mkv" for names.
std::string ValueList(std::span<const TValueMeaning> values) {
  // A list that starts at "0" is shown as a range, so kAspects reads "0 to 7". Any other list is
  // spelled out with "or" before the last value, as in "off or auto". Callers pass only lists that
  // are not empty.
  if (values.front().Value == "0") return "0 to " + std::string(values.back().Value);
  std::string list;
  for (std::size_t i = 0; i < values.size(); ++i)
    list += std::string(i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + std::string(values[i].Value);
  return list;
}

std::string SetValue(const TOptionRow& row, const std::string& name, const std::string& value,
                     TMergeArguments& result) {
  // A switch ignores value, which is empty here because a row with no ValueName reads none.
  if (row.Switch != nullptr) {
    result.*row.Switch = true;
    return {};
  }
  const int index = ValueIndex(row.Values, value);
  // A listed value is checked here before Set runs, so the setters for deinterlace, sync and
  // length need no check of their own.
  if (!row.Values.empty() && index < 0) return name + " takes " + ValueList(row.Values) + ", not " + Quoted(value);
  // Rows with no Index go to Set, including rows that have Values but no Index.
  if (row.Index == nullptr) return row.Set(result, value);
  result.Settings.*row.Index = index;
  // Remembered so that the output's extension does not override an explicit --container.
  if (row.Index == &TMergeSettings::ComboBox1) result.ContainerGiven = true;
  return {};
}

// A word that names one of the options, with or without "=value".
bool IsOption(const std::string& word) {
  // Only the part before any '=' is looked up, so "--fps=30" counts as an option, while "-1200"
  // does not unless some option has that name.
  return FindOption(std::string_view(word).substr(0, word.find('='))) != nullptr;
}

std::string LowerExtension(const std::string& path) {
  // The extension is lowercased so that ".MKV" matches ".mkv"; a path with no extension gives an
  // empty string.
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The container's index for an extension such as ".mkv"; -1 for none.
int ContainerOfExtension(const std::string& extension) {
  for (std::size_t i = 0; i < std::size(kContainers); ++i)
    if (extension == "." + std::string(kContainers[i].Value)) return static_cast<int>(i);
  return -1;
}

// The pairs of the command line: VIDEO AUDIO [VIDEO AUDIO ...].
std::string CheckFiles(const std::vector<std::string>& files, bool listed) {
  // With --list, the command line may name no files at all.
  if (files.empty() && !listed) return "give the video file and the audio file";
  // With an odd count, the last word is named as a video that has no audio after it.
  if (files.size() % 2 != 0) return "give the audio file after the video file " + files.back();
  return {};
}

// Lines of VIDEO, a tab, AUDIO; blank lines and # comments are skipped.
std::string ReadList(const std::string& path, std::vector<TMergePair>& pairs) {
  std::ifstream in(path);
  if (!in) return "cannot read the list " + path + ": " + std::error_code(errno, std::generic_category()).message();
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A trailing carriage return is dropped, so a list saved with CRLF line ends reads the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A # counts as a comment only at the very start of a line; after text it stays part of a file
    // name.
    if (line.find_first_not_of(" \t") == std::string::npos || line.starts_with('#')) continue;
    const std::size_t tab = line.find('\t');
    // A line needs exactly one tab with text on both sides. "a.mp4<tab>b.mp3" is a pair, while a
    // missing side or a second tab stops the read with the line's number.
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size() || line.find('\t', tab + 1) != std::string::npos)
      return path + ":" + std::to_string(number) + ": write VIDEO, one tab, AUDIO";
    pairs.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  // The check covers all pairs, including those from the command line, so an empty list is an
  // error only when the command line named none.
  if (pairs.empty()) return "the list " + path + " names no pair";
  return {};
}

}  // namespace

// Returns the first problem as text, or an empty string when the arguments can be used; result may
// be partly filled when a problem is returned.
std::string ParseMergeArguments(const std::vector<std::string>& args, TMergeArguments& result) {
  std::vector<std::string> files;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words that do not start with a dash, a lone "-" or an empty word, and every word after "--"
    // are file names.
    if (optionsEnd || word.size() < 2 || word[0] != '-') {
      files.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnd = true;
      continue;
    }
    // --name=value, or the value in the next word.
    const std::size_t equals = word.starts_with("--") ? word.find('=') : std::string::npos;
    const std::string name = word.substr(0, equals);
    const TOptionRow* row = FindOption(name);
    if (row == nullptr) return "unknown option " + Quoted(name);
    std::string value;
    // A switch given as --name=value is refused.
    if (row->ValueName.empty()) {
      if (equals != std::string::npos) return name + " takes no value";
    } else if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else if (i + 1 < args.size() && !IsOption(args[i + 1])) {
      value = args[++i];
    } else {
      if (row->SetPair != nullptr) return name + " needs two values: " + std::string(row->ValueName);
      return name + " needs a value" +
             (row->Values.empty() ? std::string() : " (" + ValueList(row->Values) + ")");
    }
    // The second value is the word after the first; --title 2 Commentary reads 2 as the track and
    // Commentary as the text.
    if (row->SetPair != nullptr) {
      if (i + 1 >= args.size() || (!args[i + 1].empty() && IsOption(args[i + 1])))
        return name + " needs two values: " + std::string(row->ValueName);
      if (std::string problem = row->SetPair(result, value, args[++i]); !problem.empty()) return problem;
      continue;
    }
    if (std::string problem = SetValue(*row, name, value, result); !problem.empty()) return problem;
    // --help or --version ends parsing at once, so later words, even wrong ones, are not checked.
    if (result.Help || result.Version) return {};
  }
  if (std::string problem = CheckFiles(files, !result.ListFile.empty()); !problem.empty()) return problem;
  // Pairs from the command line come first, then those from the list.
  for (std::size_t i = 0; i + 1 < files.size(); i += 2) result.Pairs.push_back({files[i], files[i + 1]});
  if (!result.ListFile.empty())
    if (std::string problem = ReadList(result.ListFile, result.Pairs); !problem.empty()) return problem;
  // Several outputs go to one folder.
  if (result.Pairs.size() > 1 && ContainerOfExtension(LowerExtension(result.Output)) >= 0)
    return "with several pairs -o names a folder, not a file (" + result.Output + ")";

  // Windows opens the device, whatever the folder and extension: the job would
  // write nothing and end well.
  if (platform::IsReservedName(platform::FileNamePart(result.Output)))
    return result.Output + " names a device on this system, not a file: choose another name for the output";

  // Without --container the output's extension chooses; one that the merge
  // does not write would otherwise be replaced silently.
  if (const std::string ext = LowerExtension(result.Output);
      result.Pairs.size() == 1 && !result.ContainerGiven && !ext.empty()) {
    // This applies only to a single pair without --container: an output ending in .MKV chooses the
    // mkv entry.
    const int container = ContainerOfExtension(ext);
    if (container < 0)
      return "the merge does not write " + ext + " files (" + result.Output +
             "): name the output .asf, .mp4, .avi, .wmv, .mov or .mkv, or choose the container with --container";
    // The extension replaces the container index in the settings.
    result.Settings.ComboBox1 = container;
  }
  // These rules are checked after all words are read, so the order of the options does not matter.
  if (result.SyncAuto && result.DelayGiven)
    return "--sync auto finds the delay itself: give either --sync auto or --delay, not both";
  if (result.Duck && result.NoDuck) return "give either --duck or --no-duck, not both";
  result.Settings.Mix = result.Mix;
  // Ducking is on unless --no-duck is given; --duck itself only takes part in the conflict check
  // and the --mix note.
  result.Settings.Duck = !result.NoDuck;
  // Notes only warn; they never make the parse fail.
  if (!result.Mix && (result.Duck || result.NoDuck || result.MusicLevelGiven))
    result.Notes.push_back("--duck, --no-duck and --music-level apply only with --mix");
  if (result.Settings.LoudnessLufs != 0 && result.Settings.ComboBox4 > 0)
    result.Notes.push_back("--volume has no effect with --loudness, which sets each track's level");
  // --copy overrides any --quality that was given.
  if (result.Copy) result.Settings.ComboBox2 = kLosslessQuality;
  result.Settings.KeepOwnSound = !result.DropOwnSound;
  result.Settings.KeepExtraTracks = !result.NoExtraTracks;
  const TMergeSettings defaults;
  // A size counts as given only when it differs from the default settings' size, so --size with
  // the default value counts as not given.
  const bool sized = result.Settings.cboFrameSize != defaults.cboFrameSize;
  // A lossless merge given a size encodes the picture at that size.
  if (result.Settings.ComboBox2 == kLosslessQuality) result.Settings.LosslessSize = sized;
  if (result.Settings.ComboBox2 != 1 && result.Settings.ComboBox3 != defaults.ComboBox3)
    result.Notes.push_back("--aspect applies only with --quality 1");
  if (result.Settings.ComboBox2 != 1 && result.Settings.ComboBox2 != kLosslessQuality && sized)
    result.Notes.push_back("--size applies only with --quality 1 or 3; the picture keeps the source's size");
  return {};
}

// Chooses the output path of a single merge. It may add a note to arguments, which is why it takes
// them by reference.
std::string MergeOutput(TMergeArguments& arguments) {
  const int container = arguments.Settings.ComboBox1;
  // No -o, or -o a folder: the inputs' names in it.
  std::error_code ec;
  // A trailing separator or an existing folder means output into a folder. Errors from the folder
  // check go to ec, so a path that does not exist is taken as a file name.
  if (arguments.Output.empty() || platform::IsSeparator(arguments.Output.back()) ||
      std::filesystem::is_directory(platform::FsPath(arguments.Output), ec))
    return BatchOutput(arguments, arguments.Pairs.front());
  // An output that already has the container's extension is kept as typed; the comparison ignores
  // case, so out.MP4 stays as given.
  if (LowerExtension(arguments.Output) == "." + std::string(kContainers[container].Value)) return arguments.Output;
  // Otherwise ChosenOutputPath gives the path with the container's extension, and a note tells the
  // user.
  const std::string output = ChosenOutputPath(arguments.Output, container);
  std::string name(kContainers[container].Value);
  // The note names the container in capitals, such as MKV.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  arguments.Notes.push_back("the output is written as " + output + ", with the extension of the " + name +
                            " container");
  return output;
}

std::string BatchOutput(const TMergeArguments& arguments, const TMergePair& pair) {
  // With no -o, DefaultOutputFolder() is used; the stem is built from both of the pair's file
  // names.
  const std::string folder = arguments.Output.empty() ? DefaultOutputFolder() : arguments.Output;
  return MergeOutputPath(OutputStem(folder, pair.Video, pair.Audio), arguments.Settings.ComboBox1, "");
}

std::string MergeUsage() {
  return "usage: quorvane merge VIDEO AUDIO [options]\n"
         "  quorvane merge --help tells each option and what its values do\n";
}

std::string MergeHelp() {
  constexpr std::size_t kColumn = 22;  // where the help of each option starts
  const std::string indent(kColumn, ' ');
  std::string help =
      "usage: quorvane merge VIDEO AUDIO [VIDEO AUDIO ...] [options]\n"
      "  Writes a new file with the picture of VIDEO, the sound of AUDIO as the first\n"
      "  audio track and, when VIDEO has sound of its own, that sound as the second.\n"
      "  Several pairs (also from --list) are merged one after another, or --jobs at a\n"
      "  time, each into VIDEO+AUDIO in -o's folder; a pair that fails does not stop the rest.\n"
      "\n"
      "options:\n";
  for (const TOptionRow& row : kOptions) {
    std::string head = "  " + OptionNames(row);
    if (!row.ValueName.empty()) head += " " + std::string(row.ValueName);
    // Heads shorter than the column are padded to it; a head of 22 characters or more puts the
    // help on its own line, indented to the column.
    head += head.size() < kColumn ? std::string(kColumn - head.size(), ' ') : "\n" + indent;
    help += head;
    // Each newline in Help continues at the column.
    for (char c : row.Help) help += c == '\n' ? "\n" + indent : std::string(1, c);
    help += '\n';
    // Rows with ListValues set to false, such as --volume, list no values.
    const std::span<const TValueMeaning> values = row.ListValues ? row.Values : std::span<const TValueMeaning>();
    std::size_t width = 7;  // the values' column, as wide as the longest
    // The value column is the longest value plus 4, but at least 7: "longer" in kLengths gives 10.
    for (const TValueMeaning& v : values) width = std::max(width, v.Value.size() + 4);
    for (const TValueMeaning& v : values) {
      std::string value = "  " + std::string(v.Value);
      value.resize(width, ' ');
      help += indent + value;
      // Later lines of a meaning line up under its first line.
      for (char c : v.Meaning) help += c == '\n' ? "\n" + indent + std::string(width, ' ') : std::string(1, c);
      help += '\n';
    }
  }
  help +=
      "\n"
      "A value may also follow an option as --name=value; \"--\" ends the options, for\n"
      "files whose names begin with \"-\". An existing OUT is replaced only with -y, and\n"
      "OUT may never be VIDEO or AUDIO.\n"
      "Exit status: 0 done, 1 failed, 2 wrong command line, 130 stopped (Ctrl-C; the\n"
      "output keeps what was done).\n";
  return help;
}

}  // namespace qv::cli
