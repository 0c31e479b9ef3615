#include "service/restart_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "service/install_locations.h"
#include "service/trusted_folders.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {
namespace {

bool isRootsRegularFileAt(int folderFd) {
  struct stat status {};
  return ::fstatat(folderFd, kRestartPendingName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode) && status.st_uid == 0;
}

}  // namespace

bool restartPending() {
  const FolderChainLook look = lookAtFolderChain(getKemClientFolderPath());
  return look.trusted() && isRootsRegularFileAt(look.folder.get());
}

bool markRestartPending() {
  const FolderChainLook look = lookAtFolderChain(getKemClientFolderPath());
  if (!look.trusted()) return false;
  const UniqueDescriptor note(::openat(look.folder.get(), kRestartPendingName,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!note.valid() && errno != EEXIST) return false;
  return isRootsRegularFileAt(look.folder.get());
}

void clearRestartPending() {
  const FolderChainLook look = lookAtFolderChain(getKemClientFolderPath());
  if (look.trusted() && isRootsRegularFileAt(look.folder.get())) {
    (void)::unlinkat(look.folder.get(), kRestartPendingName, 0);
  }
}

}  // namespace validator
