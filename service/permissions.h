// Checking and repairing a file's mode, and whether a path is a root-owned
// regular file, for the installed plist and the record.
#pragma once

#include <sys/types.h>

#include <string>

#include "vocabulary/run_result.h"

namespace validator {

// True when the file's status can be read and its mode lacks at least one
// bit of the three masks (it needs repair). Logs the path it checks.
bool checkFilePermissions(const std::string& path, mode_t ownerMask, mode_t groupMask,
                          mode_t otherMask);
// Sets the absolute mode on the file at the path itself: through a
// descriptor opened without following a link (a link planted there is
// refused, never its target changed) and without waiting on a FIFO. 0, or
// kResultPermissionChangeFailed (16).
RunResult setFilePermissions(const std::string& path, mode_t mode);
// The path itself (not a link's target) is a regular file owned by root
// that neither the group nor others may write: nobody but root can change
// what it holds.
bool onlyRootMayChange(const std::string& path);
// The file at the path carries the quarantine (or cannot be told clean):
// launchd never starts such a program.
bool isQuarantined(const std::string& path);

}  // namespace validator
