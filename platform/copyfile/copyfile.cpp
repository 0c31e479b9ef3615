#include "platform/copyfile/copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "vocabulary/unique_descriptor.h"

namespace platform {

struct CopyfileState {
  std::string source;
  std::string destination;
};

namespace {

using validator::UniqueDescriptor;

constexpr copyfile_flags_t kSupportedFlags = COPYFILE_DATA | COPYFILE_XATTR;

// The quarantine is no ordinary attribute to the system's copyfile: it
// travels on its own (applyQuarantine), and the attribute copy neither
// removes it from the destination nor copies it.
bool isCopiedNamespace(std::string_view name) {
  if (name == kQuarantineAttributeName) return false;
  return name.starts_with("user.") || name.starts_with("trusted.");
}

// Attribute names of an open file, or nothing when they cannot be listed.
std::optional<std::vector<std::string>> listAttributeNames(int fd) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // attributes were added meanwhile
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < static_cast<std::size_t>(got);) {
      std::string name(buffer.data() + start);
      start += name.size() + 1;
      if (isCopiedNamespace(name)) names.push_back(std::move(name));
    }
    return names;
  }
}

std::optional<std::vector<char>> readAttribute(int fd, const std::string& name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

// A file system without attributes has nothing to remove and nothing to
// copy only when the source has none either.
bool removeAllAttributes(int fd) {
  const auto names = listAttributeNames(fd);
  if (!names) return errno == ENOTSUP;
  for (const auto& name : *names) {
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  return true;
}

bool copyAttributes(int sourceFd, int destinationFd) {
  if (!removeAllAttributes(destinationFd)) return false;
  const auto names = listAttributeNames(sourceFd);
  if (!names) return errno == ENOTSUP;
  for (const auto& name : *names) {
    const auto value = readAttribute(sourceFd, name);
    if (!value) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return false;
    }
    if (::fsetxattr(destinationFd, name.c_str(), value->data(), value->size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// The source's quarantine, read when the source is opened, whatever the
// flags; nothing when it carries none.
std::optional<std::vector<char>> quarantineOf(int sourceFd) {
  return readAttribute(sourceFd, kQuarantineAttributeName);
}

// Puts the source's quarantine on the destination, whatever the flags, as
// the system's copyfile does with what it read from the source. A
// destination of a clean source keeps a quarantine of its own. A
// destination that cannot take it (no attributes on that file system or
// kind of file) is copied to all the same: copyfile.c, copyfile_internal,
// ignores a failing qtn_file_apply_to_fd unless a status callback ends the
// copy, and this copy takes no callback.
void applyQuarantine(const std::optional<std::vector<char>>& quarantine, int destinationFd) {
  if (!quarantine) return;
  const int error = errno;
  ::fsetxattr(destinationFd, kQuarantineAttributeName, quarantine->data(), quarantine->size(), 0);
  errno = error;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyData(int sourceFd, int destinationFd) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(sourceFd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!writeAll(destinationFd, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

// Opens the destination as the system's copyfile does: exclusive creation
// first, then, when something is already there, the same path truncated (a
// symbolic link is followed).
int openDestination(const char* to, mode_t sourceMode) {
  const mode_t createMode = (sourceMode & 0777) | S_IWUSR;
  const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
  if (fd >= 0 || errno != EEXIST) return fd;
  return ::open(to, O_WRONLY | O_TRUNC | O_CLOEXEC);
}

// Puts the previous owner and mode back on a destination that was truncated
// in place. The data is in place already, so neither step can fail the copy:
// like the system's copyfile, an owner the caller may not set is no failure.
// But a mode meant for one owner is not given to a file whose owner could
// not be put back: without the owner, the set-user-id and set-group-id bits
// stay off. And nothing is put onto a file other than the one looked at
// before the copy (the path may have been replaced since).
void restoreOwnerAndMode(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
    return;
  }
  mode_t mode = before.st_mode & 07777;
  if (::fchown(fd, before.st_uid, before.st_gid) != 0) mode &= ~mode_t{S_ISUID | S_ISGID};
  // A mode the caller may not set stays as the kernel left it.
  (void)::fchmod(fd, mode);
}

int fail(int error) {
  errno = error;
  return -1;
}

// 0 for a regular file; the copy's refusal otherwise (errno set).
int refuseUnlessRegular(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return fail(EISDIR);
  if (!S_ISREG(status.st_mode)) return fail(ENOTSUP);
  return 0;
}

}  // namespace

copyfile_state_t copyfile_state_alloc() { return new CopyfileState(); }

int copyfile_state_free(copyfile_state_t state) {
  delete state;
  return 0;
}

int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags) {
  if (from == nullptr || to == nullptr || (flags & ~kSupportedFlags) != 0) return fail(EINVAL);
  if (state != nullptr) {
    state->source = from;
    state->destination = to;
  }

  struct stat before {};
  const bool destinationExisted = ::stat(to, &before) == 0;

  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; reads of a regular file are not affected.
  const UniqueDescriptor source(::open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source.valid()) return -1;
  struct stat sourceStatus {};
  if (::fstat(source.get(), &sourceStatus) != 0) return -1;
  if (refuseUnlessRegular(sourceStatus) != 0) return -1;
  const auto quarantine = quarantineOf(source.get());
  if (destinationExisted && before.st_dev == sourceStatus.st_dev &&
      before.st_ino == sourceStatus.st_ino) {
    errno = 0;
    return 0;
  }

  // A read-only destination is made writable for the copy; its mode comes
  // back at the end.
  const bool madeWritable = destinationExisted && S_ISREG(before.st_mode) &&
                            (before.st_mode & S_IWUSR) == 0 &&
                            ::chmod(to, (before.st_mode & 07777) | S_IWUSR) == 0;
  const UniqueDescriptor destination(openDestination(to, sourceStatus.st_mode));
  if (!destination.valid()) {
    if (madeWritable) {
      const int error = errno;
      ::chmod(to, before.st_mode & 07777);
      errno = error;
    }
    return -1;
  }

  applyQuarantine(quarantine, destination.get());
  if ((flags & COPYFILE_XATTR) != 0 && !copyAttributes(source.get(), destination.get())) {
    return -1;
  }
  if ((flags & COPYFILE_DATA) != 0 && !copyData(source.get(), destination.get())) {
    const int error = errno;
    ::unlink(to);
    return fail(error);
  }
  if (destinationExisted) restoreOwnerAndMode(destination.get(), before);
  errno = 0;
  return 0;
}

int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags) {
  if (from < 0 || to < 0) return fail(EBADF);
  if ((flags & ~kSupportedFlags) != 0) return fail(EINVAL);
  if (state != nullptr) {
    state->source.clear();
    state->destination.clear();
  }
  struct stat sourceStatus {};
  if (::fstat(from, &sourceStatus) != 0) return -1;
  if (refuseUnlessRegular(sourceStatus) != 0) return -1;
  applyQuarantine(quarantineOf(from), to);
  if ((flags & COPYFILE_XATTR) != 0 && !copyAttributes(from, to)) return -1;
  if ((flags & COPYFILE_DATA) != 0 && !copyData(from, to)) return -1;
  errno = 0;
  return 0;
}

}  // namespace platform
