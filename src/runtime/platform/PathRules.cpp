#include "runtime/platform/PathRules.h"

#include <array>
#include <cstdint>

namespace qv::platform {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "C:" at the start.
bool HasDrive(std::string_view path) { return path.size() >= 2 && IsLetter(path[0]) && path[1] == ':'; }

// The upper case of a code point in the scripts the file system folds most
// often met: Latin-1, Latin Extended-A, Greek and Cyrillic.
char32_t FoldUpper(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiUpper(static_cast<char>(c)));
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17E && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
    // Pairs: even upper, odd lower, except 0x139..0x148 and 0x179..0x17E, odd upper.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool IsSeparator(char c, TPathStyle style) { return c == '/' || (style == TPathStyle::windows && c == '\\'); }

std::string_view FileNamePart(std::string_view path, TPathStyle style) {
  std::size_t start = 0;
  if (style == TPathStyle::windows && HasDrive(path)) start = 2;
  for (std::size_t i = start; i < path.size(); ++i)
    if (IsSeparator(path[i], style)) start = i + 1;
  return path.substr(start);
}

bool HasFolder(std::string_view name, TPathStyle style) {
  return FileNamePart(name, style).size() != name.size();
}

std::string WithSeparator(std::string folder, TPathStyle style) {
  if (!folder.empty() && !IsSeparator(folder.back(), style)) folder += '/';
  return folder;
}

bool IsAbsolutePath(std::string_view path, TPathStyle style) {
  if (style == TPathStyle::posix) return !path.empty() && path[0] == '/';
  if (HasDrive(path)) return path.size() >= 3 && IsSeparator(path[2], style);
  // "\\server\share" and "\\?\..."; a single leading separator is relative
  // to the current drive, so it does not name one file everywhere.
  return path.size() >= 2 && IsSeparator(path[0], style) && IsSeparator(path[1], style);
}

bool IsReservedName(std::string_view fileName, TPathStyle style) {
  if (style != TPathStyle::windows) return false;
  // The device is meant whatever follows the first dot, and trailing spaces count for nothing.
  std::string_view stem = fileName.substr(0, fileName.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += AsciiUpper(c);
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (std::string_view name : kPlain)
    if (upper == name) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::string FileNameKey(std::string_view path, TPathStyle style) {
  if (style == TPathStyle::posix) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    const auto b = static_cast<std::uint8_t>(path[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > path.size()) {
      out += path[i++];  // not UTF-8: kept as it is
      continue;
    }
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(path[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    if (c == '/') c = '\\';
    AppendUtf8(out, FoldUpper(c));
  }
  return out;
}

}  // namespace qv::platform
