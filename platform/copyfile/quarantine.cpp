#include "platform/copyfile/quarantine.h"

#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// The macOS headers of the cross toolchain lack <sys/xattr.h>; the three
// calls as getxattr(2), fgetxattr(2) and removexattr(2) of macOS declare
// them (a Mac's SDK has the header and never sees these lines).
#include <sys/types.h>
extern "C" {
ssize_t getxattr(const char* path, const char* name, void* value, size_t size, u_int32_t position,
                 int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int fremovexattr(int fd, const char* name, int options);
}
#endif

#include <cerrno>

namespace platform {

namespace {

// The attribute's absence, or a file system that holds none at all.
bool meansNoAttribute(int error) {
#if defined(__APPLE__)
  return error == ENOATTR || error == ENOTSUP;
#else
  return error == ENODATA || error == ENOTSUP;
#endif
}

bool carriedGiven(ssize_t size) { return size >= 0 || !meansNoAttribute(errno); }

}  // namespace

#if defined(__APPLE__)

bool pathIsQuarantined(const std::string& path) {
  return carriedGiven(::getxattr(path.c_str(), kQuarantineAttributeName, nullptr, 0, 0, 0));
}

bool descriptorIsQuarantined(int fd) {
  return carriedGiven(::fgetxattr(fd, kQuarantineAttributeName, nullptr, 0, 0, 0));
}

bool removeQuarantine(int fd) {
  return ::fremovexattr(fd, kQuarantineAttributeName, 0) == 0 || meansNoAttribute(errno);
}

#else

bool pathIsQuarantined(const std::string& path) {
  return carriedGiven(::getxattr(path.c_str(), kQuarantineAttributeName, nullptr, 0));
}

bool descriptorIsQuarantined(int fd) {
  return carriedGiven(::fgetxattr(fd, kQuarantineAttributeName, nullptr, 0));
}

bool removeQuarantine(int fd) {
  return ::fremovexattr(fd, kQuarantineAttributeName) == 0 || meansNoAttribute(errno);
}

#endif

}  // namespace platform
