#include <pthread.h>

#include <cstdint>

#include "platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {

// pthread_threadid_np (a null thread is the calling one) is the documented
// way to the kernel's id of a thread, the number the thread_selfid system
// call answers; it cannot fail for the calling thread. The id has 64 bits,
// as a long has on macOS.
long currentThreadId() {
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
}

}  // namespace platform::sysinfo
