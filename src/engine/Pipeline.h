// The pipeline's parts: the work one filter-and-encode stage is handed, the
// bounded queue that hands it over, and the stage's thread.
//
// The engine's records are guarded by one lock while stages run: every thread
// of the job holds it, except inside the library calls that do the media work
// (reading, decoding, filtering, resampling, encoding) and while it waits on a
// queue or the pause gate. Bookkeeping stays in the order and form of the
// one-thread run; only the heavy calls overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/AvHandles.h"

namespace qv {

struct TStageItem {
  enum class TKind {
    Frame,   // a decoded frame (a reference of its own) at time
    End,     // the source has ended: the filter graph gives up what it holds
    Finish,  // the run ends: drain the encoder, then the stage ends
  };
  TKind kind = TKind::Frame;
  AvFrame frame;
  std::int64_t time = 0;  // the input clock at the frame, microseconds
  int quality = 0;        // the decoded picture's quality (-sameq)
};

// Back-pressure between the reader and a stage: a full queue holds the reader,
// so memory stays bounded and a slow stream holds reading back.
class TStageQueue {
 public:
  explicit TStageQueue(std::size_t capacity) : FCapacity(capacity) {}
  // Waits while full. False once closed: the item is dropped.
  bool Push(TStageItem&& item) {
    std::unique_lock lock(FLock);
    FNotFull.wait(lock, [this] { return FClosed || FItems.size() < FCapacity; });
    if (FClosed) return false;
    FItems.push_back(std::move(item));
    lock.unlock();
    FNotEmpty.notify_one();
    return true;
  }
  // Waits while empty. False once closed: what was queued is dropped.
  bool Pop(TStageItem& item) {
    std::unique_lock lock(FLock);
    FNotEmpty.wait(lock, [this] { return FClosed || !FItems.empty(); });
    if (FClosed) return false;
    item = std::move(FItems.front());
    FItems.pop_front();
    lock.unlock();
    FNotFull.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(FLock);
      FClosed = true;
      FItems.clear();
    }
    FNotFull.notify_all();
    FNotEmpty.notify_all();
  }

 private:
  const std::size_t FCapacity;
  std::mutex FLock;
  std::condition_variable FNotFull, FNotEmpty;
  std::deque<TStageItem> FItems;
  bool FClosed = false;
};

// One encoded output stream's filter graph (or resampler) and encoder, on a
// thread of its own.
struct TStage {
  explicit TStage(std::size_t capacity) : queue(capacity) {}
  TStageQueue queue;
  std::thread thread;
};

}  // namespace qv
