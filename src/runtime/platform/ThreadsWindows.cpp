/*
 * Maps the thread calls onto Win32: the thread id as Windows reports it, nice values to thread
 * priority levels, and usable cores from the process affinity mask.
 */
#include <windows.h>

#include "runtime/platform/Threads.h"

namespace qv::platform {

std::uint64_t CurrentThreadId() noexcept { return GetCurrentThreadId(); }

void SetCurrentThreadNice(int nice) noexcept {
  // The nice scale (-20..19) in the priority classes' steps.
  int priority = THREAD_PRIORITY_NORMAL;
  if (nice >= 15) priority = THREAD_PRIORITY_IDLE;
  else if (nice >= 10) priority = THREAD_PRIORITY_LOWEST;
  else if (nice > 0) priority = THREAD_PRIORITY_BELOW_NORMAL;
  else if (nice <= -15) priority = THREAD_PRIORITY_HIGHEST;
  else if (nice < 0) priority = THREAD_PRIORITY_ABOVE_NORMAL;
  SetThreadPriority(GetCurrentThread(), priority);
}

int UsableCores() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 2;
  int n = 0;
  // Each pass clears the lowest set bit, so n counts the set bits: mask 0b1011 takes three passes.
  for (; process != 0; process &= process - 1) ++n;
  return n;
}

}  // namespace qv::platform
