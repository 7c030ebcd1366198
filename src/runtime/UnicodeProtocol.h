// The "unicode" file protocol: "unicode:<path>" names a local file that
// Quorvane reads and writes itself, through a TCustomIO attached to the format
// context (5.1 offers no protocol registration).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/CustomIO.h"

namespace qv {

inline constexpr const char* kUnicodeProtocol = "unicode";

// Whether url is "unicode:<path>"; path receives the part after the first colon.
bool IsUnicodeUrl(const std::string& url, std::string* path = nullptr);

// A local file behind the protocol operations.
class TUnicodeFile final : public TIOBackend {
 public:
  ~TUnicodeFile() override;
  // flags: AVIO_FLAG_READ (1) and/or AVIO_FLAG_WRITE (2). Both: read and write,
  // created or truncated; write alone: created or truncated; else read an
  // existing file. 0 on success, -2 on failure.
  int Open(const std::string& path, int flags);
  int Read(std::uint8_t* buf, int size) override;
  int Write(const std::uint8_t* buf, int size) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;
  bool Seekable() const override { return true; }
  int Close();

 private:
  int FFd = -1;
};

// Opens the file of a "unicode:" URL and puts custom I/O over it; nullptr when
// the file cannot be opened (errorCode then holds a library error code).
std::unique_ptr<TCustomIO> OpenUnicodeIO(const std::string& url, int flags, int& errorCode,
                                         std::function<bool()> interrupted = {});

}  // namespace qv
