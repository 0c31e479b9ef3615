#include <unistd.h>

#include "platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {

long currentThreadId() { return static_cast<long>(::gettid()); }

}  // namespace platform::sysinfo
