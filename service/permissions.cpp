#include "service/permissions.h"

#include <sys/stat.h>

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
  return ::chmod(path.c_str(), mode) == 0 ? 0 : kResultPermissionChangeFailed;
}

}  // namespace validator
