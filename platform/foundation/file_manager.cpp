#include "platform/foundation/file_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/foundation/path.h"

namespace platform::foundation {
namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One folder of the chain. An existing folder (or link to one) is fine;
// anything else in the way is a failure.
bool makeOneFolder(const std::string& path, bool isParent) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    return errno == EEXIST && isFolder(path);
  }
  if (!isParent) return true;
  // Parents must stay usable for creating the rest of the chain whatever
  // the umask: owner write and search are added, as the platform does.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const mode_t wanted = (info.st_mode & 07777) | S_IWUSR | S_IXUSR;
  return (info.st_mode & 07777) == wanted || ::chmod(path.c_str(), wanted) == 0;
}

}  // namespace

ItemKind itemKindAtPath(const std::string& path) {
  if (path.empty() || !isValidUtf8(path)) return ItemKind::kNone;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ItemKind::kNone;
  return S_ISDIR(info.st_mode) ? ItemKind::kFolder : ItemKind::kFile;
}

std::optional<long long> fileSizeAtPath(const std::string& path) {
  if (path.empty() || !isValidUtf8(path)) return std::nullopt;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<long long>(info.st_size);
}

bool createDirectoryAtPath(const std::string& path) {
  if (path.empty() || !isValidUtf8(path)) return false;
  if (isFolder(path)) return true;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (!makeOneFolder(path.substr(0, slash), true)) return false;
  }
  return makeOneFolder(path, false);
}

std::string localApplicationSupportFolder() { return kLocalApplicationSupportFolder; }

std::vector<std::string> enumerateFolderRecursively(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return entries;
  const fs::path base(folder);
  while (walk != fs::recursive_directory_iterator()) {
    entries.push_back(walk->path().lexically_relative(base).generic_string());
    walk.increment(error);
    if (error) break;
  }
  return entries;
}

}  // namespace platform::foundation
