/*
 * Runs each termination handler on its own thread, in the order the deliveries were created.
 * TTerminateOrder hands out increasing tickets and lets a thread proceed only when the count of
 * finished deliveries equals its ticket. Each thread then calls Done, which admits the next
 * ticket. Exceptions from a handler are swallowed, so the chain never stalls.
 */
#include "encoder/TerminateThread.h"

#include "runtime/MainThread.h"

namespace qv {

namespace {
// Set on the thread that runs a termination handler, for the handler's call.
thread_local bool tInsideDelivery = false;

struct TDeliveryMark {
  TDeliveryMark() { tInsideDelivery = true; }
  ~TDeliveryMark() { tInsideDelivery = false; }
};
}  // namespace

bool TDoTerminateThread::InsideDelivery() { return tInsideDelivery; }

std::uint64_t TTerminateOrder::Take() {
  std::lock_guard lock(FLock);
  return FNext++;
}

void TTerminateOrder::WaitTurn(std::uint64_t ticket) {
  std::unique_lock lock(FLock);
  // For example, with tickets 0, 1 and 2, ticket 2 sleeps until Done(0) and Done(1) have raised
  // FDelivered to 2.
  FTurn.wait(lock, [&] { return FDelivered == ticket; });
}

void TTerminateOrder::Done(std::uint64_t ticket) {
  {
    std::lock_guard lock(FLock);
    // Only the current ticket advances the count, so a repeated or stray Done changes nothing.
    if (FDelivered == ticket) ++FDelivered;
  }
  FTurn.notify_all();
}

// The ticket is taken on the creating thread, and in member order before FThread starts, so
// creation order fixes delivery order.
TDoTerminateThread::TDoTerminateThread(TTerminateHandler AOnTerminate, TFFEncoder& ASender,
                                       const TTerminateInfo& ATerminateInfo, TTerminateOrder& AThreadTerminated,
                                       bool ATriggerEventInMainThread, const std::atomic<bool>& ACancelled)
    : FOnTerminate(std::move(AOnTerminate)),
      FSender(ASender),
      FTerminateInfo(ATerminateInfo),
      FThreadTerminated(AThreadTerminated),
      FTicket(AThreadTerminated.Take()),
      FTriggerEventInMainThread(ATriggerEventInMainThread),
      FCancelled(ACancelled),
      FThread([this] { Execute(); }) {}

TDoTerminateThread::~TDoTerminateThread() {
  if (FThread.joinable()) FThread.join();
}

void TDoTerminateThread::Execute() noexcept {
  FThreadTerminated.WaitTurn(FTicket);
  try {
    if (FOnTerminate && !FCancelled) {
      const auto call = [this] {
        TDeliveryMark mark;
        FOnTerminate(FSender, FTerminateInfo);
      };
      if (FTriggerEventInMainThread)
        MainThread::Synchronize(call);
      else
        call();
    }
  } catch (...) {
    // A throwing handler ends only this delivery; the next one still gets its turn.
  }
  // Runs even when the delivery was cancelled or the handler threw; without it, every later ticket
  // would wait forever.
  FThreadTerminated.Done(FTicket);
  FFinished = true;
}

}  // namespace qv
