#include "validator/analytics/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "service/file_install.h"

namespace validator {

namespace {

mode_t defaultCreationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Gives the new file what the replaced one had, so that replacing it does
// not change who may read the record. Only a regular file at the path
// itself counts: a link planted there lends the record nobody's owner.
bool takeOverAttributes(int fd, const std::string& path) {
  struct stat previous {};
  if (lstat(path.c_str(), &previous) != 0 || !S_ISREG(previous.st_mode)) {
    return fchmod(fd, defaultCreationMode()) == 0;
  }
  if (fchown(fd, previous.st_uid, previous.st_gid) != 0) {
    // Only root may give a file away; otherwise the record stays the
    // writer's, as a first record would be.
  }
  return fchmod(fd, previous.st_mode & 07777) == 0;
}

}  // namespace

RecordFileOutcome replaceFileContents(const std::string& path, std::string_view content) {
  std::string temporaryName = path + ".XXXXXX";
  std::vector<char> nameBuffer(temporaryName.begin(), temporaryName.end());
  nameBuffer.push_back('\0');
  const int fd = mkostemp(nameBuffer.data(), O_CLOEXEC);
  if (fd < 0) return RecordFileOutcome::kNotOpened;
  temporaryName = nameBuffer.data();

  const bool written = takeOverAttributes(fd, path) && writeAll(fd, content) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporaryName.c_str(), path.c_str()) != 0) {
    unlink(temporaryName.c_str());
    return RecordFileOutcome::kNotWritten;
  }
  flushFolderOf(path);
  return RecordFileOutcome::kWritten;
}

}  // namespace validator
