#include "platform/copyfile/quarantine.h"

#include <sys/xattr.h>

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
