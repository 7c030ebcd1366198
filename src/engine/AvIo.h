// An I/O context the engine opens itself (attachments, dumps), closed with
// avio_closep. Muxer and demuxer I/O belongs to their contexts instead.
#pragma once

#include <memory>

#include "runtime/AvHandles.h"

namespace qv {

struct AvioDeleter {
  void operator()(AVIOContext* p) const noexcept { av::avio_closep(&p); }
};
using AvIo = std::unique_ptr<AVIOContext, AvioDeleter>;

}  // namespace qv
