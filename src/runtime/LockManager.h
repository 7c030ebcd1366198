// The lock manager callback: creates, takes, releases and destroys mutexes for
// library slots. 5.1 takes no lock manager (its libraries lock internally), so
// nothing registers this callback there; it stays a complete component for a
// library generation that asks for one.
//
// Threads: any; the node list has its own lock, waiting happens outside it.
#pragma once

#include <cstddef>

namespace qv {

enum class TLockOp : int { Create = 0, Obtain = 1, Release = 2, Destroy = 3 };

// slot: the library's pointer-sized mutex slot; op: a TLockOp value.
// 0 on success, -1 on failure (logged). After shutdown: 0 and nothing done.
int LockManagerCallback(void** slot, int op) noexcept;

// From now on every callback returns 0 at once; frees every node still listed
// (closing its mutex) without touching the owners' slots.
void ShutdownLockManager() noexcept;

// Nodes currently listed.
std::size_t LockManagerNodeCount() noexcept;

}  // namespace qv
