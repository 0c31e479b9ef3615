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

// Lower-case hex only: the name adds nothing a path-based judgement could
// read as a marker (upper-case letters, dots).
std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string suffix;
  for (int i = 0; i < 4; ++i) {
    auto bits = source();
    for (int nibble = 0; nibble < 4; ++nibble, bits >>= 4) suffix += kHex[bits & 0xF];
  }
  return suffix;
}

// A new file beside the destination, made by this call: O_EXCL refuses any
// name that is taken (a planted link included) and O_NOFOLLOW keeps the
// open off a link even where O_EXCL would not.
UniqueDescriptor createTemporary(const std::string& destination, std::string& temporaryPath) {
  const std::string prefix = folderOf(destination) + "/." + nameOf(destination) + ".";
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporaryPath = prefix + randomSuffix();
    const int fd =
        ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueDescriptor(fd);
    if (errno != EEXIST) break;
  }
  temporaryPath.clear();
  return UniqueDescriptor();
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What the new file's mode is to be, from the file it replaces (never
// through a link at the destination) and the source.
mode_t installedMode(const InstallRules& rules, const std::string& destination,
                     const struct stat& source) {
  if (rules.mode == InstalledMode::kRootOnlyProgram) return source.st_mode & kProgramModeBits;
  struct stat replaced {};
  if (::lstat(destination.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    return replaced.st_mode & 07777;
  }
  return ((source.st_mode & 0777) | S_IWUSR) & ~currentUmask();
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

// The path still names the file this call wrote: nothing was renamed onto
// the temporary's name while it was being checked.
bool stillOurs(const std::string& temporaryPath, int fd) {
  struct stat byPath {};
  struct stat byDescriptor {};
  return ::lstat(temporaryPath.c_str(), &byPath) == 0 && ::fstat(fd, &byDescriptor) == 0 &&
         byPath.st_dev == byDescriptor.st_dev && byPath.st_ino == byDescriptor.st_ino;
}

bool writeChecked(const std::string& destination, int sourceFd, const struct stat& source,
                  const InstallRules& rules, UniqueDescriptor& temporary,
                  const std::string& temporaryPath) {
  const mode_t mode = installedMode(rules, destination, source);
  // copyfile carries the source's quarantine whatever it is asked; launchd
  // runs no quarantined program and loads no quarantined plist, so nothing
  // installed keeps it.
  if (!copyInto(sourceFd, temporary.get()) || !platform::removeQuarantine(temporary.get()) ||
      !giveModeAndOwner(temporary.get(), rules, mode) || ::fsync(temporary.get()) != 0) {
    return false;
  }
  if (rules.check && !rules.check(temporaryPath)) return false;
  if (!stillOurs(temporaryPath, temporary.get())) return false;
  return temporary.close();
}

}  // namespace

bool installFile(const std::string& destination, const std::string& source,
                 const InstallRules& rules) {
  const UniqueDescriptor sourceFd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat sourceStatus {};
  if (!sourceFd.valid() || ::fstat(sourceFd.get(), &sourceStatus) != 0 ||
      !S_ISREG(sourceStatus.st_mode)) {
    return false;
  }
  std::string temporaryPath;
  UniqueDescriptor temporary = createTemporary(destination, temporaryPath);
  if (!temporary.valid()) return false;
  if (!writeChecked(destination, sourceFd.get(), sourceStatus, rules, temporary, temporaryPath) ||
      std::rename(temporaryPath.c_str(), destination.c_str()) != 0) {
    (void)::unlink(temporaryPath.c_str());
    return false;
  }
  flushFolderOf(destination);
  return true;
}

void flushFolderOf(const std::string& path) {
  const UniqueDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
}

}  // namespace validator
