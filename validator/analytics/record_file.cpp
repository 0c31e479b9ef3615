#include "validator/analytics/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "service/file_install.h"
#include "service/trusted_folders.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {

namespace {

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

RecordFileOutcome replaceFileContentsAt(int folder, const std::string& name,
                                        std::string_view content, mode_t mode) {
  std::string temporary;
  UniqueDescriptor fd = createTemporaryIn(folder, name, temporary);
  if (!fd.valid()) return RecordFileOutcome::kNotOpened;
  // The mode is set outright, whatever the umask made of the creation mode.
  const bool written =
      fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) && fsync(fd.get()) == 0;
  const bool closed = fd.close();
  if (!written || !closed || renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    unlinkat(folder, temporary.c_str(), 0);
    return RecordFileOutcome::kNotWritten;
  }
  (void)fsync(folder);
  return RecordFileOutcome::kWritten;
}

RecordFileOutcome replaceFileContents(const std::string& path, std::string_view content,
                                      mode_t mode) {
  const UniqueDescriptor folder(
      ::open(folderOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return RecordFileOutcome::kNotOpened;
  return replaceFileContentsAt(folder.get(), nameOfPath(path), content, mode);
}

}  // namespace validator
