#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/platform/Threads.h"

namespace qv::platform {

std::uint64_t CurrentThreadId() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void SetCurrentThreadNice(int nice) noexcept {
  // On Linux a thread's nice value is its own: the call takes the thread id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

int UsableCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return CPU_COUNT(&set);
}

}  // namespace qv::platform
