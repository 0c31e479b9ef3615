#include "service/trusted_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "service/run_log_line.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {

namespace {

constexpr mode_t kGroupOrOthersWrite = S_IWGRP | S_IWOTH;

// Only a folder itself, never a link where one is expected.
UniqueDescriptor openFolderIn(int parent, const char* name) {
  return UniqueDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool rootsAlone(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & kGroupOrOthersWrite) == 0;
}

bool stickyAndRoots(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
}

bool isAtOrBelow(const std::string& path, const std::string& top) {
  if (top.empty()) return false;
  return path == top ||
         (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
}

// Owner root and no write bit for group or others, set on the folder the
// descriptor holds (not on whatever the path may name by now); `status`
// then tells the folder as it is.
bool repairFolder(int fd, struct stat& status) {
  if (status.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return false;
  if (::fchmod(fd, status.st_mode & 07777 & ~kGroupOrOthersWrite) != 0) return false;
  return ::fstat(fd, &status) == 0 && rootsAlone(status);
}

std::vector<std::string> componentsOf(const std::string& folder) {
  std::vector<std::string> components;
  for (const auto& part : std::filesystem::path(folder).relative_path()) {
    const std::string name = part.string();
    if (!name.empty()) components.push_back(name);
  }
  return components;
}

}  // namespace

bool secureFolderChain(const std::string& folder, const std::string& repairableFrom) {
  if (folder.empty() || folder.front() != '/') return false;
  const auto components = componentsOf(folder);
  for (const auto& name : components) {
    if (name == "." || name == "..") return false;
  }
  UniqueDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = "/";
  // Whether the folder above is root's alone. Below a sticky folder that
  // others may write, a folder passes only when it is root's already (it
  // passes no other way): its owner, had it been another, could rename it
  // away while it was being repaired.
  bool parentStrict = false;
  for (std::size_t i = 0;; ++i) {
    struct stat status {};
    if (!current.valid() || ::fstat(current.get(), &status) != 0) return false;
    const bool last = i == components.size();
    if (!rootsAlone(status) && (last || !stickyAndRoots(status))) {
      if (!parentStrict || !isAtOrBelow(path, repairableFrom)) {
        logError("Folder that others may change; nothing is installed into or trusted from it: " +
                 path);
        return false;
      }
      logInfo("Checking permissions of the file at path " + path);
      if (!repairFolder(current.get(), status)) {
        logError("Unable to change permissions of folder " + path);
        return false;
      }
      logInfo("Folder permissions reinstated (owner root, not writable by group or others): " +
              path);
    }
    if (last) return true;
    parentStrict = rootsAlone(status);
    current = openFolderIn(current.get(), components[i].c_str());
    path = (path == "/" ? "" : path) + "/" + components[i];
  }
}

std::string folderOfPath(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace validator
