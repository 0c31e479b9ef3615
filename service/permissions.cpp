#include "service/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/copyfile/quarantine.h"
#include "service/run_log_line.h"
#include "service/trusted_folders.h"

namespace validator {

namespace {

bool hasAllBits(mode_t mode, mode_t required) { return (mode & required) == required; }

UniqueDescriptor openFolderOf(const std::string& path) {
  return UniqueDescriptor(
      ::open(folderOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::string_view fileAnswerText(FileAnswer answer) {
  switch (answer) {
    case FileAnswer::kRootsAlone:
      return "root's alone";
    case FileAnswer::kMissing:
      return "missing";
    case FileAnswer::kNotRegular:
      return "not a regular file";
    case FileAnswer::kNotRoots:
      return "not root's";
    case FileAnswer::kWritableByOthers:
      return "writable by group or others";
    case FileAnswer::kUnreadable:
      return "could not be read";
  }
  return "unknown";
}

FileAnswer judgeFile(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return FileAnswer::kNotRegular;
  if (status.st_uid != 0) return FileAnswer::kNotRoots;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FileAnswer::kWritableByOthers;
  return FileAnswer::kRootsAlone;
}

FileAnswer judgeFileAt(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? FileAnswer::kMissing : FileAnswer::kUnreadable;
  }
  return judgeFile(status);
}

OpenedFile openRootsFileAt(int folder, const std::string& name) {
  OpenedFile opened;
  opened.answer = judgeFileAt(folder, name);
  if (opened.answer != FileAnswer::kRootsAlone) return opened;
  UniqueDescriptor fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &opened.status) != 0) {
    opened.answer = errno == ENOENT ? FileAnswer::kMissing : FileAnswer::kUnreadable;
    return opened;
  }
  // What was opened is judged again: the name may have been given to
  // another file between the look and the open.
  opened.answer = judgeFile(opened.status);
  if (opened.answer == FileAnswer::kRootsAlone) opened.fd = std::move(fd);
  return opened;
}

bool lacksPermissionBits(mode_t mode, mode_t ownerMask, mode_t groupMask, mode_t otherMask) {
  if (!hasAllBits(mode, ownerMask | groupMask)) return true;
  return !hasAllBits(mode, otherMask);
}

bool checkFilePermissions(const std::string& path, mode_t ownerMask, mode_t groupMask,
                          mode_t otherMask) {
  struct stat status {};
  const UniqueDescriptor folder = openFolderOf(path);
  const bool read =
      folder.valid() &&
      ::fstatat(folder.get(), nameOfPath(path).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  logInfo("Checking permissions of the file at path " + path);
  return read && lacksPermissionBits(status.st_mode, ownerMask, groupMask, otherMask);
}

RunResult setFilePermissionsAt(int folder, const std::string& name, mode_t mode) {
  const UniqueDescriptor fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return kResultPermissionChangeFailed;
  return ::fchmod(fd.get(), mode) == 0 ? 0 : kResultPermissionChangeFailed;
}

RunResult setFilePermissions(const std::string& path, mode_t mode) {
  const UniqueDescriptor folder = openFolderOf(path);
  if (!folder.valid()) return kResultPermissionChangeFailed;
  return setFilePermissionsAt(folder.get(), nameOfPath(path), mode);
}

bool onlyRootMayChange(const std::string& path) {
  const UniqueDescriptor folder = openFolderOf(path);
  return folder.valid() && judgeFileAt(folder.get(), nameOfPath(path)) == FileAnswer::kRootsAlone;
}

bool isQuarantined(const std::string& path) { return platform::pathIsQuarantined(path); }

}  // namespace validator
