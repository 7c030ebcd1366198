/*
 * Hands calls from worker threads to the main thread. Synchronize puts a pointer to a Call held on
 * its own stack into the queue under the lock, runs the wake hook outside the lock, then sleeps on
 * DoneCv until CheckSynchronize has run the function on the main thread and marked the Call done.
 * The queue, its lock and the main thread's id are function-local statics shared by every thread;
 * the queued-call depth and the owner are kept per thread. An exception from the queued function
 * travels back in the Call and is rethrown on the waiting thread.
 */
#include "runtime/MainThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace qv::MainThread {
namespace {

// Lives on the queuing thread's stack and stays valid there, because that thread does not return
// from Synchronize before Done is set under the lock.
struct Call {
  const std::function<void()>* Fn;
  const void* Owner;  // the queuing thread's
  std::exception_ptr Error;
  bool Done = false;
};

struct Queue {
  std::mutex Lock;  // guards Pending, Call::Done and Call::Error, WakeHook
  std::condition_variable DoneCv;
  std::deque<Call*> Pending;
  std::function<void()> WakeHook;
};

Queue& TheQueue() {
  static Queue q;
  return q;
}

std::atomic<std::thread::id>& MainId() {
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}
// Capture the initialising thread at start-up, before any worker can exist.
const bool kCaptured = (MainId(), true);

// A depth rather than a flag, so a queued call that pumps the queue again still reports
// RunningQueuedCall after the inner call ends.
thread_local int tQueuedCallDepth = 0;
thread_local const void* tOwner = nullptr;

}  // namespace

bool IsMainThread() noexcept { return MainId().load() == std::this_thread::get_id(); }

void BindToCurrentThread() noexcept { MainId().store(std::this_thread::get_id()); }

void Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  Queue& q = TheQueue();
  Call call{&fn, tOwner, nullptr};
  std::function<void()> wake;
  {
    std::lock_guard lock(q.Lock);
    q.Pending.push_back(&call);
    // The hook is copied under the lock and called after it is released, so the hook never runs
    // while the queue lock is held.
    wake = q.WakeHook;
  }
  if (wake) wake();
  std::unique_lock lock(q.Lock);
  // The predicate covers spurious wake-ups, and notify_all wakes every waiting thread; each one
  // checks only its own Done.
  q.DoneCv.wait(lock, [&] { return call.Done; });
  if (call.Error) std::rethrow_exception(call.Error);
}

bool CheckSynchronize() {
  Queue& q = TheQueue();
  bool ran = false;
  for (;;) {
    Call* call;
    {
      std::lock_guard lock(q.Lock);
      if (q.Pending.empty()) break;
      call = q.Pending.front();
      q.Pending.pop_front();
    }
    std::exception_ptr error;
    ++tQueuedCallDepth;
    // The call runs with its queuing thread's owner, and the main thread's own owner is restored
    // afterwards. The catch above keeps control here even when the function throws.
    const void* own = std::exchange(tOwner, call->Owner);
    try {
      (*call->Fn)();
    } catch (...) {
      error = std::current_exception();
    }
    tOwner = own;
    --tQueuedCallDepth;
    {
      std::lock_guard lock(q.Lock);
      call->Error = error;
      call->Done = true;
    }
    q.DoneCv.notify_all();
    ran = true;
  }
  return ran;
}

bool RunningQueuedCall() noexcept { return tQueuedCallDepth > 0; }

void SetThreadOwner(const void* owner) noexcept { tOwner = owner; }

const void* ThreadOwner() noexcept { return tOwner; }

void SetWakeMainThread(std::function<void()> hook) {
  Queue& q = TheQueue();
  std::lock_guard lock(q.Lock);
  q.WakeHook = std::move(hook);
}

}  // namespace qv::MainThread
