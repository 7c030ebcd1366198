// The hand-off to the main thread: a worker queues a call and waits until the
// main thread has run it. The host (window, command line, test) pumps the queue
// with CheckSynchronize() from its own loop; a wake-up hook tells it to do so.
#pragma once

#include <functional>

namespace qv::MainThread {

// The main thread is the one that initialised the process, unless a host claims
// another with BindToCurrentThread() before any worker starts.
bool IsMainThread() noexcept;
void BindToCurrentThread() noexcept;

// Runs fn on the main thread and returns when it has run: directly when called
// on the main thread, otherwise queued, with the caller blocked until the main
// thread pumps. An exception thrown by fn is rethrown to the caller.
void Synchronize(const std::function<void()>& fn);

// Runs every queued call on the calling (main) thread. Returns whether any ran.
// Called by the host's loop and by every loop that waits on the main thread.
bool CheckSynchronize();

// Whether the calling thread is running a queued call inside CheckSynchronize
// (its queuing thread is waiting for it to return).
bool RunningQueuedCall() noexcept;

// What the calling thread works for (a job), or nullptr. A queued call runs
// with the owner of the thread that queued it, so the main thread can tell a
// call its own job is waiting for.
void SetThreadOwner(const void* owner) noexcept;
const void* ThreadOwner() noexcept;

// Called from the queuing thread each time a call is queued; must be cheap and
// must not throw. Empty by default.
void SetWakeMainThread(std::function<void()> hook);

}  // namespace qv::MainThread
