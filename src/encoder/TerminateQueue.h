// Delivery of termination events. The ends of the tasks and of the run are
// queued in the order they happened and handed to the handler one after
// another by one delivery thread of the queue's own, which passes each call to
// the main thread when asked to. The thread runs while there is something to
// deliver; whoever starts the next one, Drain or the destructor joins it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/EngineEvents.h"

namespace qv {

class TFFEncoder;

using TTerminateHandler = std::function<void(TFFEncoder& Sender, const TTerminateInfo& ATerminateInfo)>;

// Waits until ADone holds; on the main thread it serves the hand-off
// meanwhile, as the thread waited for may be waiting for the main thread.
void WaitServingMainThread(const std::function<bool()>& ADone);

class TTerminateQueue {
 public:
  // Deliveries not yet made when ACancelled becomes true are dropped.
  explicit TTerminateQueue(const std::atomic<bool>& ACancelled) : FCancelled(ACancelled) {}
  // Joins the delivery thread (Drain).
  ~TTerminateQueue();
  TTerminateQueue(const TTerminateQueue&) = delete;
  TTerminateQueue& operator=(const TTerminateQueue&) = delete;

  // Any thread; never waits for a handler. A throwing handler ends only its
  // own delivery.
  void Post(TTerminateHandler AHandler, TFFEncoder& ASender, const TTerminateInfo& AInfo, bool AInMainThread);
  // Returns when every delivery posted so far has been made and the thread
  // has been joined, serving the main thread meanwhile when called on it.
  // From inside a termination handler it returns at once: the rest of the
  // queue waits for that handler.
  void Drain();
  // Whether the calling thread is inside a termination handler right now.
  static bool InsideDelivery();

 private:
  struct TDelivery {
    TTerminateHandler Handler;
    TFFEncoder* Sender = nullptr;
    TTerminateInfo Info;
    bool InMainThread = false;
  };
  void Run() noexcept;
  void Deliver(const TDelivery& ADelivery) noexcept;

  const std::atomic<bool>& FCancelled;
  std::mutex FLock;  // guards FQueue, FRunning and FThread; never held while a handler runs
  std::deque<TDelivery> FQueue;
  bool FRunning = false;  // FThread delivers; cleared by it when it finds FQueue empty
  std::thread FThread;    // joined, never detached
};

}  // namespace qv
