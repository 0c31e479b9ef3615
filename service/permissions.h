// Checking and repairing a file's mode, and whether a file is one only root
// could have written, for the installed program and plist, the hook
// package's files and the record. Judged by the status of the entry itself
// (never a link's target), reached from the descriptor of its folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "vocabulary/run_result.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {

// What an entry is, as root trusts it.
enum class FileAnswer {
  kRootsAlone,        // a regular file of root's that neither the group nor others may write
  kMissing,           // nothing at the name
  kNotRegular,        // a link, a folder, a FIFO, a device, ...
  kNotRoots,          // another user owns it
  kWritableByOthers,  // the group or others may write it
  kUnreadable,        // its status could not be read, or it could not be opened
};
// A few words for the run log: "missing", "not a regular file", ...
std::string_view fileAnswerText(FileAnswer answer);
// The answer for a status read without following a link.
FileAnswer judgeFile(const struct stat& status);

// The entry at `name` in the folder, judged by fstatat without following a
// link. Its link count does not matter: a second name someone made for a
// file only root may write changes nothing about the file.
FileAnswer judgeFileAt(int folder, const std::string& name);

// An entry opened from its folder's descriptor without following a link and
// without waiting on a FIFO, judged by fstat on that descriptor: what is
// judged is what is then read.
struct OpenedFile {
  UniqueDescriptor fd;  // valid only when `answer` is kRootsAlone
  FileAnswer answer = FileAnswer::kMissing;
  struct stat status {};
};
OpenedFile openRootsFileAt(int folder, const std::string& name);

// True when the mode lacks at least one bit of the three masks (it needs
// repair).
bool lacksPermissionBits(mode_t mode, mode_t ownerMask, mode_t groupMask, mode_t otherMask);
// True when the file's status can be read (the entry itself) and its mode
// lacks at least one bit of the three masks. Logs the path it checks.
bool checkFilePermissions(const std::string& path, mode_t ownerMask, mode_t groupMask,
                          mode_t otherMask);
// Sets the absolute mode on the entry at `name`: through a descriptor opened
// from the folder's without following a link (a link planted there is
// refused, never its target changed) and without waiting on a FIFO. 0, or
// kResultPermissionChangeFailed (16).
RunResult setFilePermissionsAt(int folder, const std::string& name, mode_t mode);
// setFilePermissionsAt in the path's folder.
RunResult setFilePermissions(const std::string& path, mode_t mode);
// The path itself (not a link's target) is a regular file owned by root
// that neither the group nor others may write: nobody but root can change
// what it holds.
bool onlyRootMayChange(const std::string& path);
// The file at the path carries the quarantine (or cannot be told clean):
// launchd never starts such a program.
bool isQuarantined(const std::string& path);

}  // namespace validator
