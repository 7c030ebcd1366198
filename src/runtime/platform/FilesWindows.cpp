/*
 * Windows file helpers: UTF-8 names are converted to UTF-16 and passed to the wide C run-time and
 * Win32 calls. Descriptors are opened in binary mode and are not inherited. A file's identity
 * comes from an open handle's volume serial number and file index.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "runtime/platform/Files.h"

namespace qv::platform {

std::wstring Utf16(std::string_view utf8) {
  // Empty input returns at once. The first conversion call, made without a buffer, returns the
  // length needed; the second fills a string of exactly that size.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(Utf16(utf8)); }

// generic_wstring uses '/' as the separator, so "C:\a\b" comes out as "C:/a/b".
std::string Utf8Path(const std::filesystem::path& path) { return Utf8(path.generic_wstring()); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
  return _wfopen(Utf16(utf8).c_str(), Utf16(mode).c_str());
}

int OpenDescriptor(const std::string& utf8, int flags) {
  // _S_IREAD | _S_IWRITE matter only when _O_CREAT makes a new file.
  return _wopen(Utf16(utf8).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

std::int64_t SeekDescriptor(int fd, std::int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

std::int64_t DescriptorSize(int fd) {
  struct _stati64 st {};
  return _fstati64(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string HomeFolder() {
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  return home != nullptr ? Utf8(home) : "";
}

bool FileCreationTime(const std::string& utf8, std::time_t& at) {
  // Windows keeps the creation time on every file system it writes.
  struct _stati64 st {};
  if (_wstati64(Utf16(utf8).c_str(), &st) != 0) return false;
  // For the Windows C run-time, st_ctime holds the creation time.
  at = static_cast<std::time_t>(st.st_ctime);
  return true;
}

std::string FileIdentity(const std::string& utf8) {
  // st_ino is always 0 here: the volume's serial number and the file index say it.
  HANDLE h = CreateFileW(Utf16(utf8).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Access 0 with every share mode asks only for the file's information without blocking other
  // users; backup semantics lets a folder be opened too.
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return {};
  // The high 32 bits are shifted up and joined with the low half to form the 64-bit file index.
  const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

}  // namespace qv::platform
