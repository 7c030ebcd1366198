// Probing components lent to the encoder's tasks.
#pragma once

#include <memory>
#include <vector>

#include "probe/FFDecoder.h"
#include "runtime/FFmpegApi.h"

namespace qv {

using TDecoderPtr = std::unique_ptr<TFFDecoder>;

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
  // Frees every decoder.
  void Clear() { FItems.clear(); }

 private:
  std::vector<TDecoderPtr> FItems;
};

}  // namespace qv
