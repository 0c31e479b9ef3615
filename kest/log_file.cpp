#include "kest/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kest {
namespace {

// O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is
// dropped again once the file is known to be a regular one.
// Opened for reading too where that is allowed, so that a line can look at
// how the file ends (see appendLine).
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kWriteOnly = (kOpenFlags & ~O_RDWR) | O_WRONLY;
// A file removed between the exclusive create and the plain open is tried
// again, a few times.
constexpr int kOpenAttempts = 4;

int openCreatingOrExisting(const std::string& path, int flags, bool& created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, LogFile::kCreationMode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    // Something is there already; a final symbolic link fails here.
    fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

// A regular file that has no other name: a hard link planted in a shared
// folder would let whoever planted it choose the file that is written to.
bool isSoleRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

bool makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Writes every byte of `parts`, continuing after short writes.
bool writeAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t written = ::writev(fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

constexpr std::size_t kCopyChunkSize = 64 * 1024;

// The held range [start, end) at or after `offset`; false when nothing is
// held from there on. A file system that cannot tell holes holds it all.
bool nextHeldRange(int fd, off_t offset, off_t size, off_t& start, off_t& end) {
  start = ::lseek(fd, offset, SEEK_DATA);
  if (start < 0) {
    if (errno == ENXIO) return false;
    start = offset;
    end = size;
    return start < end;
  }
  end = ::lseek(fd, start, SEEK_HOLE);
  if (end < 0 || end > size) end = size;
  return start < end;
}

}  // namespace

HeldDataCopy copyHeldData(int source, int destination, long long limit) {
  HeldDataCopy result;
  struct stat info {};
  if (::fstat(source, &info) != 0) return result;
  std::vector<char> chunk(kCopyChunkSize);
  off_t offset = 0;
  off_t start = 0;
  off_t end = 0;
  while (offset < info.st_size && nextHeldRange(source, offset, info.st_size, start, end)) {
    for (off_t at = start; at < end;) {
      if (result.copied >= limit) {
        result.cutAtLimit = true;
        result.complete = true;
        return result;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<long long>(
          {static_cast<long long>(chunk.size()), end - at, limit - result.copied}));
      const ssize_t got = ::pread(source, chunk.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return result;
      if (got == 0) {  // the file became shorter: what it held is copied
        result.complete = true;
        return result;
      }
      iovec part{chunk.data(), static_cast<std::size_t>(got)};
      if (!writeAll(destination, &part, 1)) return result;
      result.copied += got;
      at += got;
    }
    offset = end;
  }
  result.complete = true;
  return result;
}

LogFile::~LogFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool LogFile::openForAppend(const std::string& path) { return open(path, false); }

bool LogFile::openForTruncation(const std::string& path) { return open(path, true); }

bool LogFile::open(const std::string& path, bool truncate) {
  if (is_open()) close();
  clear();
  created_ = false;
  bool created = false;
  const int mode = truncate ? 0 : O_APPEND;
  int fd = openCreatingOrExisting(path, kOpenFlags | mode, created);
  if (fd < 0 && errno == EACCES) fd = openCreatingOrExisting(path, kWriteOnly | mode, created);
  return adopt(fd, created, truncate);
}

bool LogFile::createNew(const std::string& path) {
  if (is_open()) close();
  clear();
  created_ = false;
  const int fd = ::open(path.c_str(), kOpenFlags | O_APPEND | O_CREAT | O_EXCL, kCreationMode);
  return adopt(fd, true, false);
}

bool LogFile::adopt(int fd, bool created, bool truncate) {
  if (fd < 0) {
    fail_ = true;
    return false;
  }
  if (!isSoleRegularFile(fd) || !makeBlocking(fd) || (truncate && ::ftruncate(fd, 0) != 0)) {
    const int reason = errno;
    ::close(fd);
    errno = reason;
    fail_ = true;
    return false;
  }
  descriptor_ = fd;
  created_ = created;
  // Whoever wrote to a file that was there already may have been cut short
  // (a full volume, a crash): the first line checks how it ends.
  mayEndMidLine_ = !created && !truncate;
  failedSinceLastLine_ = false;
  return true;
}

bool LogFile::setMode(mode_t mode) {
  if (!is_open() || ::fchmod(descriptor_, mode) != 0) {
    fail_ = true;
    return false;
  }
  return true;
}

bool LogFile::writeRest(std::string_view bytes, ssize_t written) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  for (;;) {
    if (written < 0 && errno == EINTR) {
      written = 0;
    } else if (written <= 0) {
      bad_ = true;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    if (left == 0) break;
    written = ::write(descriptor_, data, left);
  }
  return good();
}

bool LogFile::finishLine(std::string_view line, ssize_t written) {
  if (writeRest(line, written)) return true;
  mayEndMidLine_ = true;
  failedSinceLastLine_ = true;
  return false;
}

std::optional<bool> LogFile::endsWithLineEnd() const {
  struct stat info {};
  if (::fstat(descriptor_, &info) != 0) return std::nullopt;
  if (info.st_size == 0) return true;
  char last = 0;
  if (::pread(descriptor_, &last, 1, info.st_size - 1) != 1) return std::nullopt;
  return last == '\n';
}

bool LogFile::appendAfterFailure(std::string_view line) {
  clear();
  char lineEnd = '\n';
  iovec parts[2] = {{&lineEnd, 1}, {const_cast<char*>(line.data()), line.size()}};
  iovec* first = parts;
  int count = 2;
  // Unless it is known that the file ends with a line end, one goes first
  // after a failed write: an empty line at worst, never two records on one.
  // Of a file that was there already, only a known torn end counts (a file
  // that may be written but not read cannot tell).
  const std::optional<bool> whole = mayEndMidLine_ ? endsWithLineEnd() : true;
  if (whole.value_or(!failedSinceLastLine_)) {
    ++first;
    --count;
  }
  if (!writeAll(descriptor_, first, count)) {
    bad_ = true;
    mayEndMidLine_ = true;
    failedSinceLastLine_ = true;
    return false;
  }
  mayEndMidLine_ = false;
  failedSinceLastLine_ = false;
  return true;
}

bool LogFile::writeLine(std::string_view text) {
  if (!is_open() || !good()) {
    bad_ = true;
    return false;
  }
  char lineEnd = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lineEnd, 1}};
  if (!writeAll(descriptor_, parts, 2)) bad_ = true;
  return good();
}

void LogFile::close() {
  if (!is_open()) {
    fail_ = true;
    return;
  }
  // The descriptor is gone whatever close says; retrying could close another.
  if (::close(descriptor_) != 0) fail_ = true;
  descriptor_ = -1;
}

}  // namespace kest
