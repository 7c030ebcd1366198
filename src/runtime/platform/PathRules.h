// How file names are spelt on each system. Plain text rules, so both sets can
// be checked on any machine; kNativePathStyle is the running system's.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

enum class TPathStyle { posix, windows };
#ifdef _WIN32
inline constexpr TPathStyle kNativePathStyle = TPathStyle::windows;
#else
inline constexpr TPathStyle kNativePathStyle = TPathStyle::posix;
#endif

// '/', and on Windows '\' too.
bool IsSeparator(char c, TPathStyle style = kNativePathStyle);
// The last part of path: "b.mp4" for "a/b.mp4", and on Windows also for
// "C:\a\b.mp4" and "C:b.mp4".
std::string_view FileNamePart(std::string_view path, TPathStyle style = kNativePathStyle);
// Whether name says where it is (a folder, or a drive on Windows) rather
// than being a bare name to search for.
bool HasFolder(std::string_view name, TPathStyle style = kNativePathStyle);
// folder with a '/' after it unless it ends in a separator already (an empty
// folder stays empty: the current one). Windows takes '/' as well, and names
// made so read the same on both systems.
std::string WithSeparator(std::string folder, TPathStyle style = kNativePathStyle);
// A name the system takes from its root: "/x"; on Windows "C:\x", "C:/x",
// "\\server\share\x", "\\?\C:\x" (but not "C:x", relative to C:'s folder).
bool IsAbsolutePath(std::string_view path, TPathStyle style = kNativePathStyle);
// A Windows device name that no file can have, in any folder, with any
// extension: CON, PRN, AUX, NUL, COM1-9, LPT1-9 ("nul.mp4", "Con "). Never on POSIX.
bool IsReservedName(std::string_view fileName, TPathStyle style = kNativePathStyle);
// The key two names of one file share as text: on Windows separators are one,
// and letters compare without case, as the file system does.
std::string FileNameKey(std::string_view path, TPathStyle style = kNativePathStyle);

}  // namespace qv::platform
