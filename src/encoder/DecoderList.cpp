/*
 * TDecoderList keeps one decoder per input index, made on demand, and lends each one the engine's
 * format context without owning it.
 */
#include "encoder/DecoderList.h"

namespace qv {

TFFDecoder* TDecoderList::GetDecoder(int FileIndex) {
  if (FileIndex < 0) return nullptr;
  // On an empty list, FileIndex 3 makes four slots; only slot 3 gets a decoder and the others stay
  // null.
  if (static_cast<std::size_t>(FileIndex) >= FItems.size()) FItems.resize(static_cast<std::size_t>(FileIndex) + 1);
  TDecoderPtr& entry = FItems[static_cast<std::size_t>(FileIndex)];
  if (!entry) entry = std::make_unique<TFFDecoder>();
  return entry.get();
}

TFFDecoder* TDecoderList::Entry(int FileIndex) const {
  if (FileIndex < 0 || static_cast<std::size_t>(FileIndex) >= FItems.size()) return nullptr;
  return FItems[static_cast<std::size_t>(FileIndex)].get();
}

void TDecoderList::Attach(int FileIndex, AVFormatContext* ctx) {
  if (TFFDecoder* d = GetDecoder(FileIndex)) d->SetFileHandle(ctx);
}

void TDecoderList::DetachAll() {
  for (TDecoderPtr& d : FItems)
    if (d) d->SetFileHandle(nullptr);
}

}  // namespace qv
