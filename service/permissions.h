#pragma once

#include <sys/types.h>

#include <string>

#include "vocabulary/run_result.h"

namespace validator {

// True when the file's status can be read and its mode lacks at least one
// bit of the three masks (it needs repair). Logs the path it checks.
bool checkFilePermissions(const std::string& path, mode_t ownerMask, mode_t groupMask,
                          mode_t otherMask);
// chmod with the absolute mode; 0, or kResultPermissionChangeFailed (16).
RunResult setFilePermissions(const std::string& path, mode_t mode);

}  // namespace validator
