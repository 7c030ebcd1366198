// Byte sources and sinks of our own behind an AVIOContext: the "unicode:" file
// protocol and the encoder's in-memory streams. 5.1 has no public protocol
// registration, so such I/O is attached to a format context as its pb.
//
// Threads: a TCustomIO is used by the one thread that runs its format context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/FFLoad.h"
#include "runtime/FFmpegApi.h"

namespace qv {

// One byte source or sink. Results follow the protocol operations: Read gives
// the bytes read (0 at the end), -1, or kNothingYet when a source that may
// wait had nothing after a short wait (the reader asks its interrupt and
// reads again); Write the bytes written or -1; Seek the new position (or the
// size for AVSEEK_SIZE, without moving) or -1.
class TIOBackend {
 public:
  static constexpr int kNothingYet = -2;
  virtual ~TIOBackend() = default;
  virtual int Read(std::uint8_t* buf, int size) = 0;
  virtual int Write(const std::uint8_t* buf, int size) = 0;
  virtual std::int64_t Seek(std::int64_t offset, int whence) = 0;
  virtual bool Seekable() const = 0;
};

// Owns a backend, the AVIOContext over it and the context's buffer. The format
// context that uses Context() must be closed first: keep this object declared
// before the format context's holder so that it is destroyed after it.
class TCustomIO {
 public:
  // interrupted, when set, is asked before every transfer and between the
  // waits of a read: the library does not call its interrupt callback around
  // I/O of ours.
  static std::unique_ptr<TCustomIO> Create(std::unique_ptr<TIOBackend> backend, bool write,
                                           std::function<bool()> interrupted = {});
  ~TCustomIO();
  TCustomIO(const TCustomIO&) = delete;
  TCustomIO& operator=(const TCustomIO&) = delete;

  AVIOContext* Context() const { return FContext; }
  TIOBackend& Backend() const { return *FBackend; }

 private:
  TCustomIO() = default;
  static int ReadPacket(void* opaque, std::uint8_t* buf, int size) noexcept;
  static int WritePacket(void* opaque, std::uint8_t* buf, int size) noexcept;
  static std::int64_t SeekPacket(void* opaque, std::int64_t offset, int whence) noexcept;

  TLibraryPin FLibraryPin = FFLoader().Pin(TLibraries{TLibrary::avFormat, TLibrary::avUtil});  // until FContext is freed
  std::unique_ptr<TIOBackend> FBackend;
  std::function<bool()> FInterrupted;
  AVIOContext* FContext = nullptr;  // owned, with its buffer
};

}  // namespace qv
