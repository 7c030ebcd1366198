// A bounded queue that carries several streams to one consumer, each item
// tagged with its stream. Either side may end a stream: the producer once it
// has nothing more (what is queued is still delivered, then the end), the
// consumer once it wants nothing more (what is queued of it goes, and later
// pushes are refused at once). Limits by number of items and by bytes hold
// the producer back, so memory stays bounded and a slow consumer slows the
// reading.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qv {

struct TQueueLimits {
  std::size_t items = 8;
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  // Items a waiting consumer is woken for, and room a waiting producer is
  // woken for: a consumer that is faster than its producer then takes a
  // batch per wake-up instead of one item. An end, a close and a queue too
  // full for the next push wake it at once.
  std::size_t wake = 1;
};

template <class T>
class TStreamQueue {
 public:
  enum class TPop {
    Item,     // an item of stream
    End,      // stream has ended: everything it queued came before
    Drained,  // every stream has ended or been refused, and all was delivered
    Closed,   // the queue was closed
  };

  TStreamQueue(int streams, TQueueLimits limits) : FLimits(limits), FStreams(static_cast<std::size_t>(streams)) {
    if (streams < 1 || limits.items < 1) throw std::invalid_argument("TStreamQueue: no streams or no room");
    if (limits.wake < 1 || limits.wake > limits.items) throw std::invalid_argument("TStreamQueue: a wake count beyond its room");
  }
  TStreamQueue(const TStreamQueue&) = delete;
  TStreamQueue& operator=(const TStreamQueue&) = delete;

  // Waits while the queue is full. False, at once and with item dropped, when
  // the stream is refused or ended or the queue closed. An item larger than
  // the byte limit still goes into an empty queue: the limit slows, it never
  // stops a stream.
  bool Push(int stream, T&& item, std::size_t bytes = 0) {
    std::unique_lock lock(FLock);
    TStream& s = At(stream);
    FNotFull.wait(lock, [&] { return Refused(s) || !Full(bytes); });
    if (Refused(s)) return false;
    FEntries.push_back(TEntry{stream, false, bytes, std::move(item)});
    ++FCount;
    FBytes += bytes;
    const bool wake = FCount >= FLimits.wake || Full(0);
    lock.unlock();
    if (wake) FNotEmpty.notify_one();
    return true;
  }
  // Whether a push of stream would be taken (not refused, ended or closed).
  bool Accepts(int stream) {
    std::lock_guard lock(FLock);
    return !Refused(At(stream));
  }
  // The producer's end of stream; never waits.
  void End(int stream) {
    {
      std::lock_guard lock(FLock);
      TStream& s = At(stream);
      if (Refused(s)) return;
      s.ended = true;
      FEntries.push_back(TEntry{stream, true, 0, T{}});
    }
    FNotEmpty.notify_all();
    FNotFull.notify_all();  // a pusher of this stream stops waiting
  }
  // The consumer's end of stream: its queued items go, its pushes are refused.
  void Refuse(int stream) {
    {
      std::lock_guard lock(FLock);
      TStream& s = At(stream);
      if (s.refused) return;
      s.refused = true;
      for (auto it = FEntries.begin(); it != FEntries.end();) {
        if (it->stream != stream) {
          ++it;
          continue;
        }
        if (!it->end) {
          --FCount;
          FBytes -= it->bytes;
        }
        it = FEntries.erase(it);
      }
    }
    FNotFull.notify_all();
    FNotEmpty.notify_all();  // the consumer may now be drained
  }
  // Everything queued goes; pushes are refused and pops end.
  void Close() {
    std::deque<TEntry> dropped;
    {
      std::lock_guard lock(FLock);
      FClosed = true;
      dropped.swap(FEntries);
      FCount = 0;
      FBytes = 0;
    }
    FNotFull.notify_all();
    FNotEmpty.notify_all();
  }
  // Waits for an item, an end, or nothing left to come.
  TPop Pop(int& stream, T& item) {
    std::unique_lock lock(FLock);
    FNotEmpty.wait(lock, [&] { return FClosed || !FEntries.empty() || AllDone(); });
    if (FClosed) return TPop::Closed;
    if (FEntries.empty()) return TPop::Drained;
    TEntry entry = std::move(FEntries.front());
    FEntries.pop_front();
    stream = entry.stream;
    if (entry.end) {
      At(stream).endSeen = true;
      return TPop::End;
    }
    --FCount;
    FBytes -= entry.bytes;
    item = std::move(entry.item);
    const bool room = FCount + FLimits.wake <= FLimits.items;
    lock.unlock();
    if (room) FNotFull.notify_all();
    return TPop::Item;
  }
  // Whether a push of bytes would go in without waiting now.
  bool Room(std::size_t bytes) {
    std::lock_guard lock(FLock);
    return !Full(bytes);
  }
  // Items queued and their bytes (ends not counted).
  std::pair<std::size_t, std::size_t> Held() {
    std::lock_guard lock(FLock);
    return {FCount, FBytes};
  }

 private:
  struct TEntry {
    int stream;
    bool end;
    std::size_t bytes;
    T item;
  };
  struct TStream {
    bool ended = false;    // by the producer
    bool endSeen = false;  // the consumer popped the end
    bool refused = false;  // by the consumer
  };

  TStream& At(int stream) {
    if (stream < 0 || static_cast<std::size_t>(stream) >= FStreams.size())
      throw std::out_of_range("TStreamQueue: no such stream");
    return FStreams[static_cast<std::size_t>(stream)];
  }
  bool Refused(const TStream& s) const { return FClosed || s.refused || s.ended; }
  bool Full(std::size_t bytes) const {
    return FCount >= FLimits.items || (FCount > 0 && bytes > FLimits.bytes - std::min(FBytes, FLimits.bytes));
  }
  bool AllDone() const {
    for (const TStream& s : FStreams)
      if (!s.refused && !s.endSeen) return false;
    return true;
  }

  const TQueueLimits FLimits;
  std::mutex FLock;
  std::condition_variable FNotFull, FNotEmpty;
  std::deque<TEntry> FEntries;
  std::vector<TStream> FStreams;
  std::size_t FCount = 0;
  std::size_t FBytes = 0;
  bool FClosed = false;
};

}  // namespace qv
