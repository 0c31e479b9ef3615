#include "tools/launchd-sim/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace launchd_sim {
namespace {

std::string describe(const char* call, const std::filesystem::path& path) {
  return std::string(call) + " " + path.string() + ": " + std::strerror(errno);
}

bool writeAllAt(int fd, std::string_view content, off_t offset) {
  while (!content.empty()) {
    const ssize_t written = pwrite(fd, content.data(), content.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<size_t>(written));
    offset += written;
  }
  return true;
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const std::filesystem::path& path, mode_t mode,
                                           std::string* error) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  bool created = false;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    // Another caller created it in between: open theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    if (error) *error = describe("open", path);
    return std::nullopt;
  }
  // The umask must not narrow a file other uids have to write.
  if ((created && fchmod(fd, mode) != 0) || flock(fd, LOCK_EX) != 0) {
    if (error) *error = describe(created ? "fchmod/flock" : "flock", path);
    ::close(fd);
    return std::nullopt;
  }
  return LockedFile(fd, created);
}

LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(other.fd_), created_(other.created_) {
  other.fd_ = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    created_ = other.created_;
    other.fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LockedFile::readAll() const {
  std::string content;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}

bool LockedFile::replace(std::string_view content) const {
  return ftruncate(fd_, 0) == 0 && writeAllAt(fd_, content, 0);
}

bool LockedFile::append(std::string_view content) const {
  const off_t end = lseek(fd_, 0, SEEK_END);
  return end >= 0 && writeAllAt(fd_, content, end);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, bool* missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (missing) *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return content;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

bool ensureStateDir(const std::filesystem::path& dir, std::string* error) {
  if (mkdir(dir.c_str(), 0700) == 0) {
    if (chmod(dir.c_str(), 01777) == 0) return true;
  } else if (errno == EEXIST) {
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  }
  if (error) *error = describe("state folder", dir);
  return false;
}

}  // namespace launchd_sim
