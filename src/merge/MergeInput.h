// What the merge window and `quorvane merge` need besides the option rule:
// output names, the checks of the typed settings, which files count as video
// or audio, and the maker's web address. Toolkit-free.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The open dialog filters of the file pickers; their extension lists also
// decide what a file dropped on the window is.
inline constexpr std::string_view kVideoFilter =
    "视频文件|*.3GP;*.ASF;*.AVI;*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;*.NSV;*.OGM;*.RM;*.RMVB;*.TP;"
    "*.TS;*.VOB;*.WMV;";
inline constexpr std::string_view kAudioFilter =
    "音频文件|*.AAC;*.AC3;*.APE;*.DTS;*.FLAC;*.M4A;*.MKA;*.MP2;*.MP3;*.MPA;*.MPC;*.OFR;*.OGG;*.RA;*.TTA;*.WAV;*.WMA;";
inline constexpr std::string_view kSaveFilter = "MP4 format(*.mp4)|*.mp4";

inline constexpr std::string_view kApplicationTitle = "OstrelQuorvane2025版";
inline constexpr std::string_view kOutputFolderName = "我的视频音频合并文件";

// $HOME/我的视频音频合并文件 (the current folder stands in for a missing HOME).
std::string DefaultOutputFolder();

// The file name without its folder and without its last extension ("a.b.mp4" -> "a.b").
std::string BaseName(std::string_view path);

// Where the logo overlay's "watermark.png" is read from, given the program's
// folder: that folder when the file is there (the build folder, a copied
// program), else the installed data folder <folder>/../share/quorvane when the
// file is there, else the program's folder (the job then reports the missing file).
inline constexpr std::string_view kInstalledDataFolder = "../share/quorvane";
std::string WatermarkFolder(std::string_view programFolder);

// folder, "/", the video's base name, "+", the audio's base name: the output
// path without extension. A trailing "/" of folder is not doubled.
std::string OutputStem(std::string_view folder, std::string_view video, std::string_view audio);

// A path the user chose for the output, with its extension replaced by the
// container's (".MP4" for ComboBox1 1); kept as it is when no container is selected.
std::string ChosenOutputPath(std::string_view chosen, int ComboBox1);

// Writing the output must not touch an input: it may be the very file under
// another path, through a symbolic link or a hard link.
enum class TOutputClash { ocNone, ocVideo, ocAudio };
TOutputClash OutputClash(std::string_view output, std::string_view video, std::string_view audio);

// The first of "stem(2).ext", "stem(3).ext", ... that does not exist yet.
std::string FreeOutputName(std::string_view path);

// The folders missing above an output: made before the job, and removed
// again (those left empty) when the job leaves no file in them.
class TOutputFolders {
 public:
  // Empty when the output's folder is there now, else the system's reason
  // that Failed() cannot be made.
  std::string Make(std::string_view output);
  const std::string& Failed() const { return FFailed; }
  // Removes the folders Make made, where they are empty.
  void Forget() const;

 private:
  std::vector<std::filesystem::path> FMade;  // the deepest first
  std::string FFailed;
};

enum class TMediaKind { mkOther, mkVideo, mkAudio };
// By extension, case-insensitive, against the pickers' filters.
TMediaKind MediaKindOf(std::string_view path);

// Typed settings that reach the option string as they are. Frame size: WxH
// with positive even numbers. Frame rate: a decimal number or fraction N/D
// from kMinFrameRate to kMaxFrameRate. Blanks around the value are allowed.
// The check says what is wrong, and each front end words it in its language.
inline constexpr double kMinFrameRate = 0.1;
inline constexpr double kMaxFrameRate = 1000;
enum class TSettingProblem { spNone, spFrameSizeForm, spFrameSizeOdd, spFrameRate, spFrameRateRange };
TSettingProblem FrameSizeCheck(std::string_view text);
TSettingProblem FrameRateCheck(std::string_view text);
// The window's texts of those checks: empty when the value is usable.
std::string FrameSizeProblem(std::string_view text);
std::string FrameRateProblem(std::string_view text);

// The web page of btnWebSite: address + "/?from=exe_" + the executable's base
// name without "[" and "]", blanks as "_", all in lower case (ASCII).
std::string WebSiteAddress(std::string_view address, std::string_view exeBaseName);

}  // namespace qv
