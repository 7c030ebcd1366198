// Delivery of termination events on threads of their own. Each delivery takes
// a ticket when it is created and waits until every earlier delivery has
// finished, so handlers see the tasks' ends in the order they happened and the
// end of the run last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/EngineEvents.h"

namespace qv {

class TFFEncoder;

class TTerminateOrder {
 public:
  // Called by the creator of a delivery, in creation order.
  std::uint64_t Take();
  void WaitTurn(std::uint64_t ticket);
  // Every delivery calls this exactly once, whatever its handler did.
  void Done(std::uint64_t ticket);

 private:
  std::mutex FLock;  // guards FNext and FDelivered
  std::condition_variable FTurn;
  std::uint64_t FNext = 0;
  std::uint64_t FDelivered = 0;
};

using TTerminateHandler = std::function<void(TFFEncoder& Sender, const TTerminateInfo& ATerminateInfo)>;

// One termination event on its own thread, started at once. The owner joins it
// (the destructor does); it never detaches.
class TDoTerminateThread {
 public:
  // ACancelled, when it becomes true before the turn comes, drops the delivery.
  TDoTerminateThread(TTerminateHandler AOnTerminate, TFFEncoder& ASender, const TTerminateInfo& ATerminateInfo,
                     TTerminateOrder& AThreadTerminated, bool ATriggerEventInMainThread,
                     const std::atomic<bool>& ACancelled);
  ~TDoTerminateThread();
  TDoTerminateThread(const TDoTerminateThread&) = delete;
  TDoTerminateThread& operator=(const TDoTerminateThread&) = delete;

  // The delivery has ended; joining is then immediate.
  bool Finished() const { return FFinished; }
  // Whether the calling thread is inside a termination handler right now
  // (waiting for deliveries from there would wait for itself).
  static bool InsideDelivery();

 private:
  void Execute() noexcept;

  TTerminateHandler FOnTerminate;
  TFFEncoder& FSender;
  TTerminateInfo FTerminateInfo;  // the thread's own copy
  TTerminateOrder& FThreadTerminated;
  std::uint64_t FTicket;
  bool FTriggerEventInMainThread;
  const std::atomic<bool>& FCancelled;
  std::atomic<bool> FFinished{false};
  std::thread FThread;  // last: starts when everything above is set
};

}  // namespace qv
