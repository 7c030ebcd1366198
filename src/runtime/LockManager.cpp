/*
 * Implements a lock-manager callback that backs each library lock slot with a recursive pthread
 * mutex. The callback keeps a Node for each slot, stores it in the slot itself and links it into a
 * global list under the manager's lock. Create makes the mutex and numbers it for log lines,
 * Obtain and Release lock and unlock it, and Destroy unlinks and frees the node and clears the
 * slot. Every outcome is logged through the current TFFLogger. After ShutdownLockManager frees the
 * nodes, the callback returns 0 without doing anything.
 */
#include "runtime/LockManager.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {
namespace {

struct Node {
  // The library slot that stores this node; it is cleared when the node is removed.
  void** Owner;
  std::unique_ptr<pthread_mutex_t> Handle;  // none until created
  // Stays 0 until Create succeeds.
  int Id = 0;                               // the number shown in log lines
  Node* Next = nullptr;
};

struct Manager {
  std::mutex Lock;  // guards Head and NextId
  Node* Head = nullptr;
  // Increments on each successful Create and is never reused.
  int NextId = 1;
  // Atomic so that the callback can check it without taking Lock.
  std::atomic<bool> Shutdown{false};
};

Manager& TheManager() {
  static Manager m;
  return m;
}

void LogLine(TLogLevel level, const std::string& text) { FFLogger().Log(nullptr, level, text); }

// pthread functions return errno-style codes, so the generic category turns them into text.
std::string SystemText(int err) { return std::generic_category().message(err); }

// Like the system mutexes it stands for: recursive for its owner, and only the
// owner may release it.
std::unique_ptr<pthread_mutex_t> NewMutex(int& err) {
  // Heap storage keeps the mutex at a fixed address for its whole life.
  auto m = std::make_unique<pthread_mutex_t>();
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  err = pthread_mutex_init(m.get(), &attr);
  pthread_mutexattr_destroy(&attr);
  // On failure this returns null, and err holds the pthread code.
  if (err != 0) m.reset();
  return m;
}

void FreeNode(Node* n) {
  if (n->Handle) pthread_mutex_destroy(n->Handle.get());
  delete n;
}

Node* FindNode(Manager& m, void** slot) {
  std::lock_guard lock(m.Lock);
  // The first use of a slot, whatever the operation, creates a node; an Obtain on a fresh slot
  // therefore finds no mutex and fails.
  auto* node = static_cast<Node*>(*slot);
  if (node == nullptr) {
    node = new Node{slot, nullptr, 0, nullptr};
    node->Next = m.Head;
    m.Head = node;
    *slot = node;
  }
  // A mismatch means the slot holds a pointer that did not come from this list.
  assert(node->Owner == slot && "FFLoad: lock slot and node disagree");
  return node;
}

void RemoveNode(Manager& m, Node* node) {
  std::lock_guard lock(m.Lock);
  assert(m.Head != nullptr && "FFLoad: lock list is empty");
  // Walking the links by address removes the head without a special case.
  Node** link = &m.Head;
  while (*link != nullptr && *link != node) link = &(*link)->Next;
  assert(*link == node && "FFLoad: lock node not in the list");
  // When assertions are compiled out, an unlisted node is left untouched.
  if (*link != node) return;
  *link = node->Next;
  *node->Owner = nullptr;
  FreeNode(node);
}

}  // namespace

int LockManagerCallback(void** slot, int op) noexcept {
  Manager& m = TheManager();
  // After shutdown the slot is not read, since the nodes have already been freed.
  if (m.Shutdown) return 0;
  try {
    Node* node = FindNode(m, slot);
    // Stays -1 unless an operation succeeds.
    int result = -1;
    switch (static_cast<TLockOp>(op)) {
      case TLockOp::Create: {
        // A second Create is refused, and the existing mutex is kept.
        if (node->Handle) {
          LogLine(TLogLevel::llError, Format("[lock manager] error, mutex [%d] already exist.", node->Id));
          break;
        }
        int err = 0;
        node->Handle = NewMutex(err);
        if (!node->Handle) {
          LogLine(TLogLevel::llError,
                  Format("[lock manager] error, failed to create mutex: %s.", SystemText(err).c_str()));
          break;
        }
        {
          // NextId is shared, so the number is taken under Lock; the mutex itself is created
          // outside the lock.
          std::lock_guard lock(m.Lock);
          node->Id = m.NextId++;
        }
        LogLine(TLogLevel::llDebug, Format("[lock manager] mutex [%d] created.", node->Id));
        result = 0;
        break;
      }
      case TLockOp::Obtain: {
        if (!node->Handle) {
          LogLine(TLogLevel::llError, "[lock manager] error, mutex not available.");
          break;
        }
        // Blocks with no timeout; being recursive, the mutex lets its owner obtain it again.
        if (const int err = pthread_mutex_lock(node->Handle.get()); err != 0) {
          LogLine(TLogLevel::llError, Format("[lock manager] error, could not wait on mutex [%d]: %s.", node->Id,
                                             SystemText(err).c_str()));
          break;
        }
        LogLine(TLogLevel::llDebug, Format("[lock manager] mutex [%d] obtained.", node->Id));
        result = 0;
        break;
      }
      case TLockOp::Release: {
        if (!node->Handle) {
          LogLine(TLogLevel::llError, "[lock manager] error, mutex not available.");
          break;
        }
        if (const int err = pthread_mutex_unlock(node->Handle.get()); err != 0) {
          LogLine(TLogLevel::llError, Format("[lock manager] error, could not release mutex [%d]: %s.", node->Id,
                                             SystemText(err).c_str()));
          break;
        }
        LogLine(TLogLevel::llDebug, Format("[lock manager] mutex [%d] release.", node->Id));
        result = 0;
        break;
      }
      // The node is removed even when it had no mutex, and the result is then -1.
      case TLockOp::Destroy:
        if (node->Handle) {
          LogLine(TLogLevel::llDebug, Format("[lock manager] mutex [%d] destroyed.", node->Id));
          result = 0;
        } else {
          LogLine(TLogLevel::llError, "[lock manager] error, mutex not available.");
        }
        RemoveNode(m, node);
        break;
      // An unknown operation has still created a node for its slot through FindNode.
      default:
        LogLine(TLogLevel::llError, Format("[lock manager] error, invalid mutex operation %d.", op));
        break;
    }
    return result;
  } catch (...) {
    return -1;
  }
}

void ShutdownLockManager() noexcept {
  Manager& m = TheManager();
  // Set before the list is freed, so later callbacks return before looking up nodes.
  m.Shutdown = true;
  std::lock_guard lock(m.Lock);
  // Frees every node but leaves the slots that stored them unchanged.
  while (m.Head != nullptr) {
    Node* n = m.Head;
    m.Head = n->Next;
    FreeNode(n);
  }
}

// Counts the nodes by walking the list under the lock.
std::size_t LockManagerNodeCount() noexcept {
  Manager& m = TheManager();
  std::lock_guard lock(m.Lock);
  std::size_t n = 0;
  for (Node* p = m.Head; p != nullptr; p = p->Next) ++n;
  return n;
}

}  // namespace qv
