// In-memory inputs and outputs of the encoder: byte sources and sinks over
// standard streams for the custom I/O layer, and the names the encoder gives
// them ("stream:<address>:<private data>").
//
// Threads: a backend is used by the one thread that runs its format context;
// the caller keeps the stream alive and untouched until the task is cleared.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "runtime/CustomIO.h"

namespace qv {

// "stream:%lld:%s": the stream object's address as a signed decimal number,
// then the caller's private data (which may carry a file extension so that the
// libraries can guess the format from the name).
std::string StreamFileName(const void* AStream, const std::string& APrivateData);

// Reads an input stream. Seekable when the stream reports positions.
class TIStreamBackend final : public TIOBackend {
 public:
  explicit TIStreamBackend(std::istream& AStream);
  int Read(std::uint8_t* buf, int size) override;
  int Write(const std::uint8_t* buf, int size) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;
  bool Seekable() const override { return FSeekable; }

 private:
  std::istream& FStream;
  bool FSeekable;
};

// Writes an output stream. Seekable when the stream reports positions; muxers
// that go back to patch their headers need that.
class TOStreamBackend final : public TIOBackend {
 public:
  explicit TOStreamBackend(std::ostream& AStream);
  int Read(std::uint8_t* buf, int size) override;
  int Write(const std::uint8_t* buf, int size) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;
  bool Seekable() const override { return FSeekable; }

 private:
  std::ostream& FStream;
  bool FSeekable;
};

}  // namespace qv
