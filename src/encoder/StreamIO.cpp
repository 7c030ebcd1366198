/*
 * Adapts standard input and output streams to the custom I/O backend interface, and builds the
 * names under which tasks bind those streams. Each backend decides once, at construction, whether
 * its stream can seek, by asking the stream for its current position. Seeks map stdio-style whence
 * values to stream directions, and failures are reported as -1.
 */
#include "encoder/StreamIO.h"

#include <cstdint>

#include "runtime/FFmpegApi.h"
#include "runtime/Format.h"

namespace qv {

std::string StreamFileName(const void* AStream, const std::string& APrivateData) {
  // The pointer goes through intptr_t to long long, so the address prints as a signed decimal; for
  // example, an address of 0x10 with private data ".mp4" gives "stream:16:.mp4".
  return Format("stream:%lld:%s", static_cast<long long>(reinterpret_cast<std::intptr_t>(AStream)),
                APrivateData.c_str());
}

namespace {

// Any other whence, SEEK_SET included, seeks from the start of the stream.
std::ios_base::seekdir Dir(int whence) {
  switch (whence) {
    case SEEK_CUR:
      return std::ios_base::cur;
    case SEEK_END:
      return std::ios_base::end;
    default:
      return std::ios_base::beg;
  }
}

}  // namespace

TIStreamBackend::TIStreamBackend(std::istream& AStream) : FStream(AStream) {
  // clear() resets any state bits the position query left behind, so the first read starts from a
  // good stream.
  FSeekable = FStream.tellg() != std::streampos(-1);
  FStream.clear();
}

int TIStreamBackend::Read(std::uint8_t* buf, int size) {
  FStream.read(reinterpret_cast<char*>(buf), size);
  const auto n = static_cast<int>(FStream.gcount());
  // A short read at the end sets eof and fail but still returns the bytes it got; only zero bytes
  // together with badbit is an error, so a plain end returns 0.
  if (n == 0 && FStream.bad()) return -1;
  return n;
}

int TIStreamBackend::Write(const std::uint8_t*, int) { return -1; }

std::int64_t TIStreamBackend::Seek(std::int64_t offset, int whence) {
  if (!FSeekable) return -1;
  FStream.clear();  // a read that reached the end leaves eof and fail set
  // For a size query, the current position is remembered, the stream seeks to the end to read the
  // size there, and then the position is restored.
  if (whence == AVSEEK_SIZE) {
    const std::streampos here = FStream.tellg();
    FStream.seekg(0, std::ios_base::end);
    const std::streampos end = FStream.tellg();
    FStream.seekg(here);
    return FStream ? static_cast<std::int64_t>(end) : -1;
  }
  FStream.seekg(offset, Dir(whence));
  if (!FStream) return -1;
  return static_cast<std::int64_t>(FStream.tellg());
}

TOStreamBackend::TOStreamBackend(std::ostream& AStream) : FStream(AStream) {
  FSeekable = FStream.tellp() != std::streampos(-1);
  FStream.clear();
}

int TOStreamBackend::Read(std::uint8_t*, int) { return -1; }

int TOStreamBackend::Write(const std::uint8_t* buf, int size) {
  FStream.write(reinterpret_cast<const char*>(buf), size);
  // Returns the full size when the stream stayed good, and -1 otherwise; a partial count is never
  // reported.
  return FStream ? size : -1;
}

std::int64_t TOStreamBackend::Seek(std::int64_t offset, int whence) {
  if (!FSeekable) return -1;
  if (whence == AVSEEK_SIZE) {
    const std::streampos here = FStream.tellp();
    FStream.seekp(0, std::ios_base::end);
    const std::streampos end = FStream.tellp();
    FStream.seekp(here);
    return FStream ? static_cast<std::int64_t>(end) : -1;
  }
  FStream.seekp(offset, Dir(whence));
  if (!FStream) return -1;
  return static_cast<std::int64_t>(FStream.tellp());
}

}  // namespace qv
