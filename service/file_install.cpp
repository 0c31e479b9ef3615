#include "service/file_install.h"

#include <copyfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/copyfile/quarantine.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {

namespace {

constexpr int kTemporaryNameAttempts = 64;
constexpr mode_t kProgramModeBits = 0755;

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What the new file's mode is to be, from the file it replaces (never
// through a link at the destination) and the source.
mode_t installedMode(const InstallRules& rules, const InstallTarget& target,
                     const struct stat& source) {
  if (rules.mode == InstalledMode::kRootOnlyProgram) return source.st_mode & kProgramModeBits;
  // Never one that others may write, whatever the replaced file was: a
  // plist in LaunchDaemons that others could rewrite would make their job
  // root's.
  constexpr mode_t kNotWritableByOthers = ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  struct stat replaced {};
  if (::fstatat(target.folder, target.name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(replaced.st_mode)) {
    return replaced.st_mode & 07777 & kNotWritableByOthers;
  }
  return ((source.st_mode & 0777) | S_IWUSR) & ~currentUmask() & kNotWritableByOthers;
}

bool giveModeAndOwner(int fd, const InstallRules& rules, mode_t mode) {
  if (rules.mode == InstalledMode::kRootOnlyProgram) {
    struct stat written {};
    if (::fstat(fd, &written) != 0) return false;
    if (written.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return false;
  }
  return ::fchmod(fd, mode) == 0;
}

bool copyInto(int sourceFd, int temporaryFd) {
  copyfile_state_t state = copyfile_state_alloc();
  const int status = fcopyfile(sourceFd, temporaryFd, state, COPYFILE_DATA | COPYFILE_XATTR);
  copyfile_state_free(state);
  return status == 0;
}

// The name still names the file this call wrote: nothing was renamed onto
// the temporary's name while it was being checked.
bool stillOurs(int folder, const std::string& temporaryName, int fd) {
  struct stat byName {};
  struct stat byDescriptor {};
  return ::fstatat(folder, temporaryName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &byDescriptor) == 0 && byName.st_dev == byDescriptor.st_dev &&
         byName.st_ino == byDescriptor.st_ino;
}

bool writeChecked(const InstallTarget& target, int sourceFd, const struct stat& source,
                  const InstallRules& rules, UniqueDescriptor& temporary,
                  const std::string& temporaryName) {
  const mode_t mode = installedMode(rules, target, source);
  // copyfile carries the source's quarantine whatever it is asked; launchd
  // runs no quarantined program and loads no quarantined plist, so nothing
  // installed keeps it.
  if (!copyInto(sourceFd, temporary.get()) || !platform::removeQuarantine(temporary.get()) ||
      !giveModeAndOwner(temporary.get(), rules, mode) || ::fsync(temporary.get()) != 0) {
    return false;
  }
  if (rules.check && !rules.check(joined(target.folderPath, temporaryName))) return false;
  if (!stillOurs(target.folder, temporaryName, temporary.get())) return false;
  return temporary.close();
}

}  // namespace

bool installFile(const std::string& destination, const std::string& source,
                 const InstallRules& rules) {
  const UniqueDescriptor sourceFd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const std::string folderPath = folderOf(destination);
  const UniqueDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sourceFd.valid() || !folder.valid()) return false;
  return installFileAt({folder.get(), folderPath, nameOf(destination)}, sourceFd.get(), rules);
}

bool installFileAt(const InstallTarget& target, int sourceFd, const InstallRules& rules) {
  struct stat sourceStatus {};
  if (sourceFd < 0 || ::fstat(sourceFd, &sourceStatus) != 0 || !S_ISREG(sourceStatus.st_mode)) {
    return false;
  }
  // The source may have been read before (compared, judged): the copy is
  // of the whole file.
  if (::lseek(sourceFd, 0, SEEK_SET) != 0) return false;
  std::string temporaryName;
  UniqueDescriptor temporary = createTemporaryIn(target.folder, target.name, temporaryName);
  if (!temporary.valid()) return false;
  if (!writeChecked(target, sourceFd, sourceStatus, rules, temporary, temporaryName) ||
      ::renameat(target.folder, temporaryName.c_str(), target.folder, target.name.c_str()) != 0) {
    (void)::unlinkat(target.folder, temporaryName.c_str(), 0);
    return false;
  }
  (void)::fsync(target.folder);
  return true;
}

void flushFolderOf(const std::string& path) {
  const UniqueDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
}

UniqueDescriptor createTemporaryIn(int folder, const std::string& name,
                                   std::string& temporaryName) {
  const std::string prefix = "." + name + ".";
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporaryName = prefix + randomNameSuffix();
    const int fd = ::openat(folder, temporaryName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueDescriptor(fd);
    if (errno != EEXIST) break;
  }
  temporaryName.clear();
  return UniqueDescriptor();
}

std::string randomNameSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string suffix;
  for (int i = 0; i < 4; ++i) {
    auto bits = source();
    for (int nibble = 0; nibble < 4; ++nibble, bits >>= 4) suffix += kHex[bits & 0xF];
  }
  return suffix;
}

}  // namespace validator
