#include "service/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/copyfile/quarantine.h"
#include "service/install_locations.h"
#include "service/run_log_line.h"

namespace validator {

namespace {

bool hasAllBits(mode_t mode, mode_t required) { return (mode & required) == required; }

}  // namespace

bool checkFilePermissions(const std::string& path, mode_t ownerMask, mode_t groupMask,
                          mode_t otherMask) {
  struct stat status {};
  const int statusResult = getFileStatus(path, status);
  logInfo("Checking permissions of the file at path " + path);
  if (statusResult != 0) return false;
  if (!hasAllBits(status.st_mode, ownerMask | groupMask)) return true;
  return !hasAllBits(status.st_mode, otherMask);
}

RunResult setFilePermissions(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kResultPermissionChangeFailed;
  const bool changed = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return changed ? 0 : kResultPermissionChangeFailed;
}

bool onlyRootMayChange(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isQuarantined(const std::string& path) { return platform::pathIsQuarantined(path); }

}  // namespace validator
