/*
 * Provides the merge front ends' plain helpers: output paths and their collisions, folders made
 * for an output and removed again, media kind by extension, validation of the typed frame size and
 * rate, and the web address. Small private parsers (Trim, Lower, ListedIn, PositiveInt,
 * PositiveDecimal) sit behind the public checks. Only TOutputFolders keeps state: Make records the
 * folders it creates, deepest first, so that Forget can remove them child before parent.
 */
#include "merge/MergeInput.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "merge/MergeOptions.h"
#include "runtime/platform/Files.h"
#include "runtime/platform/PathRules.h"

namespace qv {
namespace {

// Only spaces and tabs count as blanks, so inner blanks still make "1920 x 1080" fail the size
// check.
std::string_view Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view FileNamePart(std::string_view path) { return platform::FileNamePart(path); }

// ".mp4" for "clip.MP4", empty without a dot in the file name.
std::string LowerExtension(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : Lower(name.substr(dot));
}

// The list is everything after "|", lowercased, and every entry ends with ";", so "*.mp4;" matches
// exactly and ".mp" cannot match ".mp4". A filter without "|" is searched whole, since npos + 1
// wraps to 0.
bool ListedIn(std::string_view filter, const std::string& extension) {
  const std::string list = Lower(filter.substr(filter.find('|') + 1));
  return !extension.empty() && list.find("*" + extension + ";") != std::string::npos;
}

// from_chars rejects a leading "+", and the whole text must be digits. Overflow fails through ec,
// and "-3" or "0" fail on the sign test.
bool PositiveInt(std::string_view text, long long& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// Digits with at most one decimal point, above zero.
bool PositiveDecimal(std::string_view text) {
  if (text.empty() || text == ".") return false;
  bool point = false, nonZero = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      nonZero = nonZero || c != '0';
    } else {
      return false;
    }
  }
  return nonZero;
}

}  // namespace

// The home folder, or "." when the platform reports none, joined with kOutputFolderName.
std::string DefaultOutputFolder() {
  std::string home = platform::HomeFolder();
  return platform::WithSeparator(home.empty() ? "." : home) + std::string(kOutputFolderName);
}

std::string WatermarkFolder(std::string_view programFolder) {
  namespace fs = std::filesystem;
  const fs::path folder = platform::FsPath(programFolder);
  // With an error code, a folder that cannot be read counts as no file rather than throwing.
  std::error_code ec;
  if (fs::is_regular_file(folder / "watermark.png", ec)) return std::string(programFolder);
  const fs::path installed = (folder / kInstalledDataFolder).lexically_normal();
  if (fs::is_regular_file(installed / "watermark.png", ec)) return platform::Utf8Path(installed);
  return std::string(programFolder);
}

std::string BaseName(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  const std::size_t dot = name.find_last_of('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string OutputStem(std::string_view folder, std::string_view video, std::string_view audio) {
  // An empty folder is the root, as it always was here.
  const std::string stem = folder.empty() ? std::string("/") : platform::WithSeparator(std::string(folder));
  return stem + BaseName(video) + "+" + BaseName(audio);
}

std::string ChosenOutputPath(std::string_view chosen, int ComboBox1) {
  // The extension is cut only from the file name part, so a dot in a folder name ("/x.y/clip")
  // leaves the whole path as the stem.
  const std::string_view name = FileNamePart(chosen);
  const std::size_t dot = name.find_last_of('.');
  const std::string_view stem =
      dot == std::string_view::npos ? chosen : chosen.substr(0, chosen.size() - (name.size() - dot));
  return MergeOutputPath(stem, ComboBox1, chosen);
}

TOutputClash OutputClash(std::string_view output, std::string_view video, std::string_view audio) {
  namespace fs = std::filesystem;
  auto same = [&output](std::string_view input) {
    std::error_code ec;
    // An output that does not exist yet cannot be an input.
    return !input.empty() && fs::equivalent(platform::FsPath(output), platform::FsPath(input), ec) && !ec;
  };
  if (same(video)) return TOutputClash::ocVideo;
  if (same(audio)) return TOutputClash::ocAudio;
  return TOutputClash::ocNone;
}

std::string FreeOutputName(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  const std::size_t dot = name.find_last_of('.');
  // The cut falls at the last dot of the file name, or at the end: "out.mp4" tries "out(2).mp4",
  // then "out(3).mp4".
  const std::size_t cut = dot == std::string_view::npos ? path.size() : path.size() - (name.size() - dot);
  const std::string stem(path.substr(0, cut)), extension(path.substr(cut));
  for (int n = 2;; ++n) {
    std::string candidate = stem + "(" + std::to_string(n) + ")" + extension;
    std::error_code ec;
    // symlink_status makes a dangling link count as taken, so a candidate is never a link's name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::FsPath(candidate), ec))) return candidate;
  }
}

std::string TOutputFolders::Make(std::string_view output) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Only the folders made by this call are remembered; a later Forget cannot reach an earlier
  // call's folders.
  FMade.clear();
  // The walk goes up from the output's parent until it reaches a folder that exists, collecting
  // the missing ones deepest first.
  for (fs::path folder = platform::FsPath(output).parent_path(); !folder.empty() && !fs::exists(folder, ec);
       folder = folder.parent_path())
    FMade.push_back(folder);
  // Creating the deepest folder makes the whole chain at once. A false result without an error
  // means the folder appeared in the meantime, which also counts as success.
  if (FMade.empty() || fs::create_directories(FMade.front(), ec) || !ec) return {};
  FFailed = platform::Utf8Path(FMade.front());
  // Folders made partway before the failure are removed again.
  Forget();
  return ec.message();
}

void TOutputFolders::Forget() const {
  std::error_code ec;
  // Deepest first, so each parent is already empty of the child made under it when its turn comes.
  for (const std::filesystem::path& folder : FMade) std::filesystem::remove(folder, ec);  // only when empty
}

TMediaKind MediaKindOf(std::string_view path) {
  const std::string extension = LowerExtension(path);
  if (ListedIn(kVideoFilter, extension)) return TMediaKind::mkVideo;
  if (ListedIn(kAudioFilter, extension)) return TMediaKind::mkAudio;
  return TMediaKind::mkOther;
}

TSettingProblem FrameSizeCheck(std::string_view text) {
  const std::string_view size = Trim(text);
  const std::size_t x = size.find_first_of("xX");
  long long w = 0, h = 0;
  if (x == std::string_view::npos || !PositiveInt(size.substr(0, x), w) || !PositiveInt(size.substr(x + 1), h))
    return TSettingProblem::spFrameSizeForm;
  // For example, 1921x1080 is well formed but odd.
  if (w % 2 != 0 || h % 2 != 0) return TSettingProblem::spFrameSizeOdd;
  return TSettingProblem::spNone;
}

TSettingProblem FrameRateCheck(std::string_view text) {
  const std::string_view rate = Trim(text);
  const std::size_t slash = rate.find('/');
  long long den = 0;
  const bool ok = slash == std::string_view::npos
                      ? PositiveDecimal(rate)
                      : PositiveDecimal(rate.substr(0, slash)) && PositiveInt(rate.substr(slash + 1), den);
  if (!ok) return TSettingProblem::spFrameRate;
  // Beyond these the job would copy each picture thousands of times, or keep
  // one picture for minutes.
  const std::string_view number = rate.substr(0, slash);
  double value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);  // whatever the user's locale
  // For example, "30000/1001" gives 29.97, while "0.05" passes the form check but falls below
  // kMinFrameRate.
  if (slash != std::string_view::npos) value /= static_cast<double>(den);
  return value < kMinFrameRate || value > kMaxFrameRate ? TSettingProblem::spFrameRateRange : TSettingProblem::spNone;
}

std::string FrameSizeProblem(std::string_view text) {
  const std::string size(Trim(text));
  // The check trims by itself; the trimmed copy is only for quoting the value in the message.
  switch (FrameSizeCheck(text)) {
    case TSettingProblem::spFrameSizeForm:
      return "视频输出尺寸“" + size + "”无效：请写成 宽x高，例如 320x240。";
    case TSettingProblem::spFrameSizeOdd:
      return "视频输出尺寸“" + size + "”无效：宽和高必须是偶数。";
    default:
      return {};
  }
}

std::string FrameRateProblem(std::string_view text) {
  const std::string rate(Trim(text));
  switch (FrameRateCheck(text)) {
    case TSettingProblem::spFrameRate:
      return "压缩帧速率“" + rate + "”无效：请填写大于 0 的数字，例如 30 或 29.97。";
    case TSettingProblem::spFrameRateRange:
      return "压缩帧速率“" + rate + "”无效：请填写 0.1 到 1000 之间的数字，例如 30 或 29.97。";
    default:
      return {};
  }
}

std::string WebSiteAddress(std::string_view address, std::string_view exeBaseName) {
  std::string name;
  for (char c : exeBaseName) {
    if (c == '[' || c == ']') continue;
    name += c == ' ' ? '_' : c;
  }
  return Lower(std::string(address) + "/?from=exe_" + name);
}

}  // namespace qv
