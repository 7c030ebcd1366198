// Named pipes and character devices as inputs. The libraries' file protocol
// reads them with a read() that waits until data comes, and asks no
// interrupt callback meanwhile: a pipe that never delivers, or stalls half
// way, would hold the job (and a stop) for ever. Such files are read here
// instead, in short waits between which the caller's interrupt is asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/CustomIO.h"

namespace qv {

// Whether name (a path or a "file:" URL) is a FIFO or a character device.
// path receives the file system path.
bool IsPipeFile(const std::string& name, std::string* path = nullptr);

// A FIFO or device opened for reading without waiting for a writer. Read
// returns TIOBackend::kNothingYet when nothing came within a short wait.
class TPipeFile final : public TIOBackend {
 public:
  ~TPipeFile() override;
  // 0, or a negative library error code.
  int Open(const std::string& path);
  int Read(std::uint8_t* buf, int size) override;
  int Write(const std::uint8_t*, int) override { return -1; }
  std::int64_t Seek(std::int64_t, int) override { return -1; }
  bool Seekable() const override { return false; }

 private:
  int FFd = -1;
};

// Read-only custom I/O over IsPipeFile's path; interrupted is asked between
// the waits (true gives up the read). nullptr with errorCode set on failure.
std::unique_ptr<TCustomIO> OpenPipeIO(const std::string& path, int& errorCode, std::function<bool()> interrupted);

}  // namespace qv
