#include "encoder/TerminateQueue.h"

#include <chrono>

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

void WaitServingMainThread(const std::function<bool()>& ADone) {
  const bool onMain = MainThread::IsMainThread();
  while (!ADone())
    if (!onMain || !MainThread::CheckSynchronize()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool TTerminateQueue::InsideDelivery() { return tInsideDelivery; }

TTerminateQueue::~TTerminateQueue() { Drain(); }

void TTerminateQueue::Post(TTerminateHandler AHandler, TFFEncoder& ASender, const TTerminateInfo& AInfo,
                           bool AInMainThread) {
  std::thread ended;
  {
    std::lock_guard lock(FLock);
    FQueue.push_back({std::move(AHandler), &ASender, AInfo, AInMainThread});
    if (FRunning) return;
    FRunning = true;
    ended = std::move(FThread);
    FThread = std::thread([this] { Run(); });
  }
  // The previous thread has left its loop: joining it is immediate.
  if (ended.joinable()) ended.join();
}

void TTerminateQueue::Drain() {
  if (InsideDelivery()) return;
  std::thread ended;
  WaitServingMainThread([&] {
    std::lock_guard lock(FLock);
    if (FRunning) return false;
    ended = std::move(FThread);
    return true;
  });
  if (ended.joinable()) ended.join();
}

void TTerminateQueue::Run() noexcept {
  for (;;) {
    TDelivery delivery;
    {
      std::lock_guard lock(FLock);
      if (FQueue.empty()) {
        FRunning = false;
        return;
      }
      delivery = std::move(FQueue.front());
      FQueue.pop_front();
    }
    Deliver(delivery);
  }
}

void TTerminateQueue::Deliver(const TDelivery& ADelivery) noexcept {
  if (!ADelivery.Handler || FCancelled) return;
  const auto call = [&] {
    // Checked again on the main thread: the owner may be going away while the call waited there.
    if (FCancelled) return;
    TDeliveryMark mark;
    ADelivery.Handler(*ADelivery.Sender, ADelivery.Info);
  };
  try {
    if (ADelivery.InMainThread)
      MainThread::Synchronize(call);
    else
      call();
  } catch (...) {
    // A throwing handler ends only this delivery; the next one still gets its turn.
  }
}

}  // namespace qv
