/*
 * POSIX file helpers that pass UTF-8 names to the system unchanged, add close-on-exec to
 * descriptors, and report failure as -1, false or an empty string.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/platform/Files.h"

namespace qv::platform {

std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string Utf8Path(const std::filesystem::path& path) { return path.string(); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }

// The 0666 mode applies only when O_CREAT creates the file, and the process umask narrows it.
int OpenDescriptor(const std::string& utf8, int flags) { return ::open(utf8.c_str(), flags | O_CLOEXEC, 0666); }

std::int64_t SeekDescriptor(int fd, std::int64_t offset, int whence) {
  return static_cast<std::int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
}

std::int64_t DescriptorSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

bool FileCreationTime(const std::string& utf8, std::time_t& at) {
  struct statx sx {};
  if (statx(AT_FDCWD, utf8.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
  // statx sets stx_mask to what the file system could supply; when there is no birth time, the
  // status-change time is used instead.
  at = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  return true;
}

std::string FileIdentity(const std::string& utf8) {
  struct stat st {};
  if (::stat(utf8.c_str(), &st) != 0) return {};
  // Device and inode together name one file, so every hard link to it yields the same text, such
  // as "2049:131074".
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace qv::platform
