#include "service/trusted_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "service/file_install.h"
#include "service/run_log_line.h"

namespace validator {

namespace {

constexpr mode_t kGroupOrOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOwnFolderMode = 0755;
constexpr char kMovedAsideMark[] = ".moved-aside-";
constexpr std::size_t kMovedAsideSuffixLength = 16;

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

std::vector<std::string> componentsOf(const std::string& folder) {
  std::vector<std::string> components;
  for (const auto& part : std::filesystem::path(folder).relative_path()) {
    const std::string name = part.string();
    if (!name.empty()) components.push_back(name);
  }
  return components;
}

std::string joined(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

// Why an entry that is not a folder cannot be opened as one.
FolderAnswer answerForUnopenable(int parent, const char* name) {
  struct stat status {};
  if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? FolderAnswer::kMissing : FolderAnswer::kNotAFolder;
  }
  return FolderAnswer::kNotAFolder;
}

// A look that also keeps the descriptor of the folder above the failing
// one, for the repair.
struct ChainWalk {
  FolderChainLook look;
  UniqueDescriptor parentOfFailure;
  std::string failingName;
};

ChainWalk walkChain(const std::string& folder, const std::string& ownFrom) {
  ChainWalk walk;
  FolderChainLook& look = walk.look;
  if (folder.empty() || folder.front() != '/') return walk;
  const auto components = componentsOf(folder);
  for (const auto& name : components) {
    if (name == "." || name == "..") return walk;
  }
  UniqueDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDescriptor parent;
  std::string path = "/";
  bool failed = false;
  // Whether the folder above is root's alone. Below a sticky folder that
  // others may write, a folder passes only when it is root's already (it
  // passes no other way): its owner, had it been another, could rename it
  // away while it was being repaired.
  bool parentStrict = false;
  for (std::size_t i = 0;; ++i) {
    struct stat status {};
    if (!current.valid() || ::fstat(current.get(), &status) != 0) return walk;
    const bool last = i == components.size();
    if (!failed && !rootsAlone(status) && (last || !stickyAndRoots(status))) {
      failed = true;
      look.answer = FolderAnswer::kOthersMayChange;
      look.at = path;
      look.canTakeBack = parentStrict && isAtOrBelow(path, ownFrom);
      if (look.canTakeBack) {
        walk.parentOfFailure = std::move(parent);
        walk.failingName = components[i - 1];
      }
    }
    if (last) {
      if (!failed) {
        look.answer = FolderAnswer::kTrusted;
        look.at = path;
      }
      look.folder = std::move(current);
      return walk;
    }
    const bool strict = rootsAlone(status);
    UniqueDescriptor next = openFolderIn(current.get(), components[i].c_str());
    const std::string nextPath = joined(path, components[i]);
    if (!next.valid()) {
      if (!failed) {
        look.answer = answerForUnopenable(current.get(), components[i].c_str());
        look.at = nextPath;
        look.canTakeBack = look.answer == FolderAnswer::kNotAFolder && strict &&
                           isAtOrBelow(nextPath, ownFrom);
        if (look.canTakeBack) {
          walk.parentOfFailure = std::move(current);
          walk.failingName = components[i];
        }
      }
      return walk;
    }
    parentStrict = strict;
    parent = std::move(current);
    current = std::move(next);
    path = nextPath;
  }
}

std::string movedAsideName(const std::string& name) {
  return "." + name + kMovedAsideMark + randomNameSuffix();
}

// Renames the entry to a fresh name in the same folder: it is neither
// followed nor opened. The folder is root's alone by now, so the name
// chosen stays free until the rename.
bool moveAside(int folder, const std::string& name, std::string& newName) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    newName = movedAsideName(name);
    struct stat taken {};
    if (::fstatat(folder, newName.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    return ::renameat(folder, name.c_str(), folder, newName.c_str()) == 0;
  }
  return false;
}

// Owner root and no write bit for group or others, set on the folder the
// descriptor holds (not on whatever the path may name by now).
bool closeFolder(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  if (status.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return false;
  if (::fchmod(fd, status.st_mode & 07777 & ~kGroupOrOthersWrite) != 0) return false;
  return ::fstat(fd, &status) == 0 && rootsAlone(status);
}

// One failing folder of the product's own made root's alone.
bool takeBackFolder(const ChainWalk& walk) {
  const int parent = walk.parentOfFailure.get();
  const char* name = walk.failingName.c_str();
  const std::string& path = walk.look.at;
  logInfo("Checking permissions of the file at path " + path);
  if (walk.look.answer == FolderAnswer::kOthersMayChange) {
    const UniqueDescriptor folder = openFolderIn(parent, name);
    if (!folder.valid() || !closeFolder(folder.get())) {
      logError("Unable to change permissions of folder " + path);
      return false;
    }
    logInfo("Folder permissions reinstated (owner root, not writable by group or others): " +
            path);
    return true;
  }
  // Not a folder: a link goes (its target is never touched), anything else
  // is moved out of the way, and a new folder takes the name.
  struct stat status {};
  if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(status.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0) {
      logError("Unable to remove the link in place of folder " + path);
      return false;
    }
    logInfo("Link in place of folder removed, its target left alone: " + path);
  } else {
    std::string aside;
    if (!moveAside(parent, walk.failingName, aside)) {
      logError("Unable to move out of the way what stands in place of folder " + path);
      return false;
    }
    logInfo("What stood in place of folder moved out of the way to " + aside + ": " + path);
  }
  if (::mkdirat(parent, name, kOwnFolderMode) != 0) {
    logError("Unable to make folder " + path);
    return false;
  }
  const UniqueDescriptor made = openFolderIn(parent, name);
  if (!made.valid() || !closeFolder(made.get())) {
    logError("Unable to change permissions of folder " + path);
    return false;
  }
  logInfo("Folder made in its place (owner root, not writable by group or others): " + path);
  return true;
}

// Why an entry at a name root will use is not trusted as it is, or null.
const char* whyEntrySuspect(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (status.st_uid != 0) return "not root's";
  if ((status.st_mode & kGroupOrOthersWrite) != 0) return "writable by group or others";
  return nullptr;
}

bool takeBackEntries(int folder, const std::string& folderPath,
                     const std::vector<std::string>& names) {
  bool allDone = true;
  for (const auto& name : names) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const char* why = whyEntrySuspect(status);
    if (why == nullptr) continue;
    const std::string path = joined(folderPath, name);
    std::string aside;
    if (!moveAside(folder, name, aside)) {
      logError(std::string("Unable to move out of the way an entry that is ") + why + ": " + path);
      allDone = false;
      continue;
    }
    logInfo(std::string("Entry moved out of the way to ") + aside + ", it was " + why + ": " +
            path);
  }
  return allDone;
}

}  // namespace

std::string_view folderAnswerText(FolderAnswer answer) {
  switch (answer) {
    case FolderAnswer::kTrusted:
      return "root's alone";
    case FolderAnswer::kMissing:
      return "missing";
    case FolderAnswer::kNotAFolder:
      return "not a folder";
    case FolderAnswer::kOthersMayChange:
      return "others may change it";
  }
  return "unknown";
}

std::string_view takeBackOutcomeText(TakeBackOutcome outcome) {
  switch (outcome) {
    case TakeBackOutcome::kNothingToTakeBack:
      return "nothing to take back";
    case TakeBackOutcome::kTakenBack:
      return "taken back";
    case TakeBackOutcome::kRefused:
      return "a folder that is not the product's own may be changed by others";
    case TakeBackOutcome::kFailed:
      return "repair failed";
  }
  return "unknown";
}

FolderChainLook lookAtFolderChain(const std::string& folder, const std::string& ownFrom) {
  return std::move(walkChain(folder, ownFrom).look);
}

TakeBackOutcome takeBackOwnFolders(const std::string& folder, const std::string& ownFrom,
                                   const std::vector<std::string>& suspectNames) {
  bool tookBack = false;
  // Each pass takes back one folder; the chain cannot need more passes than
  // it has folders, whatever happens meanwhile.
  const std::size_t passes = componentsOf(folder).size() + 1;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    ChainWalk walk = walkChain(folder, ownFrom);
    const FolderChainLook& look = walk.look;
    if (look.trusted()) {
      if (!tookBack) return TakeBackOutcome::kNothingToTakeBack;
      return takeBackEntries(look.folder.get(), folder, suspectNames) ? TakeBackOutcome::kTakenBack
                                                                      : TakeBackOutcome::kFailed;
    }
    if (look.answer == FolderAnswer::kMissing) {
      return tookBack ? TakeBackOutcome::kTakenBack : TakeBackOutcome::kNothingToTakeBack;
    }
    if (!look.canTakeBack) {
      logUntrustedFolder(look);
      return TakeBackOutcome::kRefused;
    }
    if (!takeBackFolder(walk)) return TakeBackOutcome::kFailed;
    tookBack = true;
  }
  return TakeBackOutcome::kFailed;
}

void logUntrustedFolder(const FolderChainLook& look) {
  if (look.answer == FolderAnswer::kOthersMayChange) {
    logError("Folder that others may change; nothing is installed into or trusted from it: " +
             look.at);
  } else if (look.answer == FolderAnswer::kNotAFolder) {
    logError("Folder that is not a folder; nothing is installed into or trusted from it: " +
             look.at);
  }
}

bool isMovedAsideName(std::string_view name) {
  const auto mark = name.rfind(kMovedAsideMark);
  if (name.empty() || name.front() != '.' || mark == std::string_view::npos || mark < 2) {
    return false;
  }
  const std::string_view suffix = name.substr(mark + sizeof kMovedAsideMark - 1);
  if (suffix.size() != kMovedAsideSuffixLength) return false;
  for (const char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string folderOfPath(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string nameOfPath(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace validator
