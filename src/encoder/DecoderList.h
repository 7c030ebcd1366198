// Probing components lent to the encoder's tasks. The probing component's
// header and the engine's header both declare a TBeforeFindStreamInfoEvent of
// their own, so this unit is the only one of the encoder that includes the
// former; everything else sees TFFDecoder as an incomplete type.
#pragma once

#include <memory>
#include <vector>

#include "runtime/FFmpegApi.h"

namespace qv {

class TFFDecoder;

struct TDecoderDeleter {
  void operator()(TFFDecoder* p) const noexcept;
};
using TDecoderPtr = std::unique_ptr<TFFDecoder, TDecoderDeleter>;

// A probing component without owner.
TDecoderPtr NewDecoder();

// One optional decoder per input file index of a task.
class TDecoderList {
 public:
  // Grows the list to FileIndex + 1 entries and creates the entry when missing.
  TFFDecoder* GetDecoder(int FileIndex);
  // The entry as it is; nullptr where none was made or outside the list.
  TFFDecoder* Entry(int FileIndex) const;
  // Lends ctx (owned by the engine) to the decoder of FileIndex, creating it.
  void Attach(int FileIndex, AVFormatContext* ctx);
  // Takes the lent contexts back from every decoder (the decoders stay).
  void DetachAll();

 private:
  std::vector<TDecoderPtr> FItems;
};

}  // namespace qv
