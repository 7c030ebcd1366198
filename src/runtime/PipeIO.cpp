#include "runtime/PipeIO.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {
// Long enough not to spin, short enough for a stop to be felt at once.
constexpr int kWaitMs = 50;
}  // namespace

bool IsPipeFile(const std::string& name, std::string* path) {
  std::string p = name;
  if (p.starts_with("file:")) p.erase(0, 5);
  // Other protocols ("pipe:", "tcp:") are the libraries' to read.
  if (const std::size_t colon = p.find(':'); colon != std::string::npos && p.find('/') > colon) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return false;
  if (path) *path = p;
  return true;
}

TPipeFile::~TPipeFile() {
  if (FFd >= 0) ::close(FFd);
}

int TPipeFile::Open(const std::string& path) {
  // Without O_NONBLOCK opening a FIFO waits for its writer.
  FFd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return FFd < 0 ? AVERROR(errno) : 0;
}

int TPipeFile::Read(std::uint8_t* buf, int size) {
  pollfd p{FFd, POLLIN, 0};
  // A FIFO that never had a writer reports nothing (no hang-up): it waits.
  const int ready = ::poll(&p, 1, kWaitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return kNothingYet;
  if (ready < 0) return -1;
  const ssize_t n = ::read(FFd, buf, static_cast<size_t>(size));
  if (n < 0) return errno == EAGAIN || errno == EINTR ? kNothingYet : -1;
  return static_cast<int>(n);  // 0: the writer has gone and all is read
}

std::unique_ptr<TCustomIO> OpenPipeIO(const std::string& path, int& errorCode, std::function<bool()> interrupted) {
  auto file = std::make_unique<TPipeFile>();
  if (const int err = file->Open(path); err < 0) {
    errorCode = err;
    return nullptr;
  }
  std::unique_ptr<TCustomIO> io = TCustomIO::Create(std::move(file), false, std::move(interrupted));
  errorCode = io ? 0 : AVERROR(ENOMEM);
  return io;
}

}  // namespace qv
