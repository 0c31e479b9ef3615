#include <pthread.h>

#include <cstdint>

#include "platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {

// pthread_threadid_np is the documented way to the kernel's id of a thread,
// the number the thread_selfid system call answers; it cannot fail for the
// calling thread. The id counts up from the boot and fits a long on the
// 64-bit systems the product runs on.
long currentThreadId() {
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
}

}  // namespace platform::sysinfo
