// The merge rule: how the merge window's settings become the engine option
// string of the merge job's output, and how the output path is formed. Pure and
// toolkit-free, so that the window and the command line share one rule.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Entry texts of the window's lists (UTF-8), in list order; an index held in
// TMergeSettings is an index into the matching array.
inline constexpr std::array<std::string_view, 6> kContainerEntries{  // ComboBox1
    "ASF  (适合手机播放、车载播放设备、电脑等)",
    "MP4 (适合手机、MP4播放器、PSP、车载设备、ipad,ipone)",
    "AVI (适合电脑和部分手机、车载、Mp4播放器)",
    "WMV (适合电脑、部分Mp4播发器)",
    "MOV (适合电脑、苹果设备)",
    "MKV(适合电脑播放，可以封装多音轨多字幕格式)",
};

inline constexpr std::array<std::string_view, 4> kQualityEntries{"同原视频", "普清", "高清",  // ComboBox2
                                                                  "无损（不重新编码）"};
// The quality that copies whatever needs no new pixels or samples.
inline constexpr int kLosslessQuality = 3;

// cboFrameSize: an editable box, so its text may also be anything the user typed.
inline constexpr std::array<std::string_view, 26> kFrameSizeEntries{
    "160x120",   "320x200",   "320x240",   "640x350",   "640x480",   "800x600",   "1024x768",
    "1280x720",  "1280x1024", "1366x768",  "1600x1024", "1600x1200", "1920x1080", "1920x1200",
    "2048x1536", "2560x1600", "3200x2048", "3840x2400", "5120x4096", "6400x4096", "7680x4800",
    "",          "",          "",          "",          "",
};

inline constexpr std::array<std::string_view, 8> kAspectEntries{  // ComboBox3
    "普屏 4:3",        "宽屏 16:9",       "宽屏 16:10",       "超宽屏 21:9",
    "手机播放 3:4",    "手机播放 9:16",   "手机播放 10:16",   "手机播放 9:21",
};

inline constexpr std::array<std::string_view, 11> kVolumeEntries{  // ComboBox4
    "同原视频音量", "音量加大1倍", "音量加大2倍", "音量加大3倍", "音量加大4倍",  "音量加大5倍",
    "音量加大6倍",  "音量加大7倍", "音量加大8倍", "音量加大9倍", "音量加大10倍",
};

inline constexpr std::array<std::string_view, 5> kRotationEntries{  // ComboBox5
    "保持原状", "顺时针旋转90°", "逆时针旋转90°", "顺时针旋转90°然后水平翻转", "逆时针旋转90°然后垂直翻转",
};

inline constexpr std::array<std::string_view, 3> kLogoEntries{"不添加", "右上角", "左上角"};  // ComboBox6

// Edit2 (an editable list): its first entry keeps the source's frame rate and
// the pictures' times; the others, or a typed rate, set a fixed rate.
inline constexpr std::string_view kSourceFrameRate = "同原视频";
inline constexpr std::array<std::string_view, 7> kFrameRateEntries{kSourceFrameRate, "24", "25", "29.97", "30", "50", "60"};
// Whether a frame-rate text is the source entry (blanks around it allowed).
bool IsSourceFrameRate(std::string_view text);

// Whether a re-encoded picture is deinterlaced: when the source says it is
// interlaced, always, or never. A copied picture is never touched.
enum class TDeinterlace { diAuto, diOn, diOff };
inline constexpr std::array<std::string_view, 3> kDeinterlaceEntries{"自动（隔行扫描的视频才去隔行）", "总是去隔行",
                                                                     "不去隔行"};

// How long the output is: as the longer input, as the video (the audio file's
// track cut, or shorter), or as the video with the audio file looped under it.
enum class TLength { lnLonger, lnVideo, lnLoop };

// A title or a language the user gave one output audio track (numbered from
// 1 in output order); an empty text keeps that track's default.
struct TTrackLabel {
  int Track = 0;
  std::string Title, Language;
};

// The window controls the rule reads, holding the window's start-up values.
// A list index of -1 means that no entry is selected.
struct TMergeSettings {
  int ComboBox1 = 1;                     // container (MP4)
  int ComboBox2 = 0;                     // picture quality
  std::string cboFrameSize = "320x240";  // frame size text, used as it is
  int ComboBox3 = 0;                     // aspect; applied only with quality 1
  std::string Edit2{kSourceFrameRate};  // frame-rate text; blanks around it are dropped
  int ComboBox4 = 0;                     // volume
  int ComboBox5 = 0;                     // rotation
  int ComboBox6 = 0;                     // logo corner
  // Merge choices beyond the window's lists; the defaults are the merge as it always was.
  bool KeepOwnSound = true;   // the video's own sound as the second track
  int AudioDelayMs = 0;       // the audio file's track later (>0) or earlier (<0)
  // The audio file's clock against the video's: each of its seconds lasts
  // 1 + AudioDriftPpm / 1e6 video seconds, so its track is stretched by that.
  double AudioDriftPpm = 0;
  // The window's "自动对齐（按视频原声）": Start finds the delay and drift first.
  bool AutoSync = false;
  TLength Length = TLength::lnLonger;
  bool LosslessSize = false;  // the frame size applies to a lossless merge too
  TDeinterlace Deinterlace = TDeinterlace::diAuto;
  bool KeepExtraTracks = true;  // the video's other sound and subtitle tracks after ours
  // The audio file's sound fades in from its start and out to its end on the
  // output (the video's end with lnVideo and lnLoop); seconds, 0 for none.
  double FadeInSec = 0, FadeOutSec = 0;
  std::vector<TTrackLabel> TrackLabels{};  // see TrackNames.h
  // Track 1 as the video's own sound with the audio file's music under it.
  bool Mix = false;
  bool Duck = true;           // with Mix: the music drops while the own sound is active
  double MusicLevelDb = -12;  // with Mix: the music's loudness against the own sound's, in LU
  double LoudnessLufs = 0;    // every sound track written at this integrated loudness; 0 leaves them
};

// Gains found by measuring the sounds (MeasureMergeLevels) for a mix or a
// loudness target; the options need them.
struct TMixLevels {
  bool Measured = false;
  double MusicGainDb = 0;                     // the music under the own sound in the mix
  double Track1GainDb = 0, Track2GainDb = 0;  // to the loudness target
  std::vector<double> ExtraGainDb{};          // per TMergeStreams::Extras (0 for subtitles)
};

// One of the video file's sound or subtitle tracks beyond its first sound.
struct TExtraTrack {
  int Index = 0;  // in the video file
  bool Subtitle = false;  // else sound
  int Codec = 0;  // AVCodecID value
  bool TextSubtitle = false;  // text, which another text subtitle format can take
  std::string Title{}, Language{};  // its tags; empty when it has none
};

// A stream's three-letter language tag, zero-terminated; all zero when it has
// none (or a tag of another length). A literal type, so streams stay constexpr.
using TLanguageTag = std::array<char, 4>;
TLanguageTag LanguageTag(std::string_view tag);

// Stream indices found by probing the two inputs.
struct TMergeStreams {
  int V = 0;    // the video file's first video stream
  int VA = -1;  // the video file's first audio stream; negative when it has no sound
  int A = 0;    // the audio file's first audio stream
  // What the lossless quality and the length choices need to know of them.
  int VCodec = 0, ACodec = 0, VACodec = 0;  // AVCodecID values
  int VAChannels = 0;                       // of the video's own sound; 0 unknown
  int VTurn = 0;                            // the picture's display rotation, clockwise degrees
  std::int64_t VDurationUs = -1;            // the video file's length; -1 unknown
  std::int64_t VBitRate = 0;                // the picture's bits per second; 0 unknown
  bool VInterlaced = false;                 // the picture is stored as fields
  std::vector<TExtraTrack> Extras{};        // in the video file's order
  // The audio file's track: its length and rate (-1 / 0 unknown), and the
  // language tags of it and of the video's own sound.
  std::int64_t ADurationUs = -1;
  int ARate = 0;
  TLanguageTag ALanguage{}, VALanguage{};
  TMixLevels Levels{};                      // measured, when the settings need it
};

struct TMergePlan;

// The option string of the merge job's output (UTF-8). libfaacFound tells
// whether the media libraries offer an encoder named "libfaac" (the caller asks
// them). programFolder is the executable's folder, holding "watermark.png"; a
// missing trailing '/' is added. Never fails: indices outside a list contribute
// nothing, except that any logo index above 0 asks for the logo.
std::string BuildMergeOptions(const TMergeSettings& settings, const TMergeStreams& streams, bool libfaacFound,
                              std::string_view programFolder);
// The same with each stream copied, encoded or dropped as `plan` says.
std::string BuildMergeOptions(const TMergeSettings& settings, const TMergeStreams& streams, bool libfaacFound,
                              std::string_view programFolder, const TMergePlan& plan);
// The options of the audio file as an input: its delay, and looping when the
// video's length (where it ends) is known.
std::string BuildAudioInputOptions(const TMergeSettings& settings, const TMergeStreams& streams);

// A quoted token for the engine's option tokenizer (UTF-8 kept as it is).
std::string QuoteOptionToken(std::string_view text);

// The filter chain that stretches a sound by 1 + ppm / 1e6, pitch and
// length together, as a resampler would play a clock that ran that much fast.
std::string DriftFilter(double ppm);

// The output path for container index ComboBox1: txtout1 followed by ".ASF",
// ".MP4", ".AVI", ".WMV", ".MOV" or ".MKV". With no container selected (or an
// index outside the list) the current txtOutput is kept.
std::string MergeOutputPath(std::string_view txtout1, int ComboBox1, std::string_view txtOutput);

}  // namespace qv
