/*
 * Backs "unicode:" URLs with a local file descriptor. OpenUnicodeIO strips the prefix, opens the
 * file with a mode derived from the library's I/O flags, and wraps the TUnicodeFile in a TCustomIO
 * that is writable when the write flag is set. Read, Write and Seek go straight to the descriptor,
 * and Read and Write retry when interrupted.
 */
#include "runtime/UnicodeProtocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/platform/Files.h"

namespace qv {

bool IsUnicodeUrl(const std::string& url, std::string* path) {
  const std::string prefix = std::string(kUnicodeProtocol) + ":";
  // rfind starting at position 0 matches only at the start of the string, so "unicode:/a/b" gives
  // the path "/a/b".
  if (url.rfind(prefix, 0) != 0) return false;
  if (path) *path = url.substr(prefix.size());
  return true;
}

TUnicodeFile::~TUnicodeFile() { Close(); }

int TUnicodeFile::Open(const std::string& path, int flags) {
  Close();
  int mode;
  // Read-write needs both bits set: flags 3 gives O_RDWR, 2 gives write-only, and 1 or 0 gives
  // read-only.
  if ((flags & AVIO_FLAG_READ_WRITE) == AVIO_FLAG_READ_WRITE)
    mode = O_RDWR | O_CREAT | O_TRUNC;
  else if (flags & AVIO_FLAG_WRITE)
    mode = O_WRONLY | O_CREAT | O_TRUNC;
  else
    mode = O_RDONLY;
  FFd = platform::OpenDescriptor(path, mode);
  // The errno left by the failed open is what OpenUnicodeIO turns into its error code.
  return FFd < 0 ? -2 : 0;
}

int TUnicodeFile::Read(std::uint8_t* buf, int size) {
  ssize_t n;
  do n = ::read(FFd, buf, static_cast<size_t>(size));
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int TUnicodeFile::Write(const std::uint8_t* buf, int size) {
  // A short write would drop bytes the caller believes written: finish it.
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(FFd, buf + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure; otherwise the loop could spin without making
    // progress.
    if (n <= 0) return -1;
    done += static_cast<int>(n);
  }
  return done;
}

std::int64_t TUnicodeFile::Seek(std::int64_t offset, int whence) {
  // AVSEEK_SIZE asks for the file's size and does not move the position.
  if (whence == AVSEEK_SIZE) {
    return platform::DescriptorSize(FFd);
  }
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const std::int64_t pos = platform::SeekDescriptor(FFd, offset, whence);
  return pos < 0 ? -1 : pos;
}

int TUnicodeFile::Close() {
  if (FFd < 0) return 0;
  const int ret = ::close(FFd);
  FFd = -1;
  return ret;
}

std::unique_ptr<TCustomIO> OpenUnicodeIO(const std::string& url, int flags, int& errorCode,
                                         std::function<bool()> interrupted) {
  std::string path;
  if (!IsUnicodeUrl(url, &path)) {
    errorCode = AVERROR_PROTOCOL_NOT_FOUND;
    return nullptr;
  }
  auto file = std::make_unique<TUnicodeFile>();
  if (file->Open(path, flags) != 0) {
    // ENOENT stands in when the failed open left errno at 0.
    errorCode = AVERROR(errno ? errno : ENOENT);
    return nullptr;
  }
  auto io = TCustomIO::Create(std::move(file), (flags & AVIO_FLAG_WRITE) != 0, std::move(interrupted));
  errorCode = io ? 0 : AVERROR(ENOMEM);
  return io;
}

}  // namespace qv
