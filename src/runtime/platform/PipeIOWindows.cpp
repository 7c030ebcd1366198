// Windows has no FIFOs in the file system and its devices are no files: every
// name is the libraries' to read, and TPipeFile is never asked for.
#include <cerrno>

#include "runtime/PipeIO.h"

namespace qv {

bool IsPipeFile(const std::string&, std::string*) { return false; }

TPipeFile::~TPipeFile() = default;

int TPipeFile::Open(const std::string&) { return AVERROR(ENOSYS); }

int TPipeFile::Read(std::uint8_t*, int) { return -1; }

std::unique_ptr<TCustomIO> OpenPipeIO(const std::string&, int& errorCode, std::function<bool()>) {
  errorCode = AVERROR(ENOSYS);
  return nullptr;
}

}  // namespace qv
