/*
 * Adapts a TIOBackend to the library's AVIOContext callbacks. Create allocates a 64 KiB buffer and
 * a context whose opaque pointer is the TCustomIO, with read or write callbacks by direction and a
 * seek callback only for a seekable backend. Each static callback checks the interrupt where one
 * is set, then turns the backend's results and exceptions into AVERROR codes.
 */
#include "runtime/CustomIO.h"

#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"

namespace qv {
namespace {
constexpr int kBufferSize = 64 * 1024;
}  // namespace

std::unique_ptr<TCustomIO> TCustomIO::Create(std::unique_ptr<TIOBackend> backend, bool write,
                                             std::function<bool()> interrupted) {
  std::unique_ptr<TCustomIO> io(new TCustomIO);
  io->FBackend = std::move(backend);
  io->FInterrupted = std::move(interrupted);
  auto* buffer = static_cast<unsigned char*>(av::av_malloc(kBufferSize));
  // On this return io is destroyed with a null context, which the destructor skips.
  if (buffer == nullptr) return nullptr;
  io->FContext = av::avio_alloc_context(buffer, kBufferSize, write ? 1 : 0, io.get(), write ? nullptr : ReadPacket,
                                        write ? WritePacket : nullptr,
                                        io->FBackend->Seekable() ? SeekPacket : nullptr);
  if (io->FContext == nullptr) {
    av::av_free(buffer);
    return nullptr;
  }
  // Matches the context's seekable field to the backend so muxers and demuxers know whether they
  // may seek.
  io->FContext->seekable = io->FBackend->Seekable() ? AVIO_SEEKABLE_NORMAL : 0;
  return io;
}

TCustomIO::~TCustomIO() {
  if (FContext == nullptr) return;
  // Write contexts are flushed first so buffered bytes reach the backend before it is destroyed
  // after this body.
  if (FContext->write_flag) av::avio_flush(FContext);
  av::av_freep(&FContext->buffer);  // the library may have replaced the buffer
  av::avio_context_free(&FContext);
}

int TCustomIO::ReadPacket(void* opaque, std::uint8_t* buf, int size) noexcept {
  auto* self = static_cast<TCustomIO*>(opaque);
  try {
    for (;;) {
      if (self->FInterrupted && self->FInterrupted()) return AVERROR_EXIT;
      const int n = self->FBackend->Read(buf, size);
      if (n == TIOBackend::kNothingYet) continue;
      if (n < 0) return AVERROR(EIO);
      // Zero bytes means end of data and is reported as AVERROR_EOF.
      return n == 0 ? AVERROR_EOF : n;
    }
  } catch (...) {
    return AVERROR(EIO);
  }
}

int TCustomIO::WritePacket(void* opaque, std::uint8_t* buf, int size) noexcept {
  auto* self = static_cast<TCustomIO*>(opaque);
  try {
    if (self->FInterrupted && self->FInterrupted()) return AVERROR_EXIT;
    // The library ignores a short count, so anything less than all is a failure.
    const int n = self->FBackend->Write(buf, size);
    return n == size ? n : AVERROR(EIO);
  } catch (...) {
    return AVERROR(EIO);
  }
}

std::int64_t TCustomIO::SeekPacket(void* opaque, std::int64_t offset, int whence) noexcept {
  auto* self = static_cast<TCustomIO*>(opaque);
  try {
    // AVSEEK_FORCE is only a hint, so it is masked off and the backend sees the plain whence value
    // or AVSEEK_SIZE.
    const std::int64_t pos = self->FBackend->Seek(offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(EIO) : pos;
  } catch (...) {
    return AVERROR(EIO);
  }
}

}  // namespace qv
