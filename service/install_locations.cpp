#include "service/install_locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "platform/foundation/file_manager.h"
#include "service/permissions.h"
#include "service/fixed_places.h"
#include "service/run_log_line.h"
#include "service/trusted_folders.h"
#include "vocabulary/unique_descriptor.h"
#include "vocabulary/constants.h"

namespace validator {

namespace {

constexpr mode_t kFolderMode = 0755;

}  // namespace

// The places are composed once, at compile time, in fixed_places.h.
std::string getTarvoSupportFolderPath() { return kTarvoSupportFolderPath.str(); }

std::string getKemClientFolderPath() { return kKemClientFolderPath.str(); }

std::string getServiceExecutablePath() { return kServiceExecutablePath.str(); }

std::string getServicePlistPath() { return kServicePlistPath.str(); }

std::string getCustomHookFolderPath() { return kCustomHookFolderPath.str(); }

std::string getCustomHookPlistPath() { return kCustomHookPlistPath.str(); }

std::string getCustomHookServicePath() { return kCustomHookServicePath.str(); }

bool pathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool serviceExecutableExists() {
  const FolderChainLook kemClient = lookAtFolderChain(getKemClientFolderPath());
  struct stat status {};
  return kemClient.folder.valid() && ::fstatat(kemClient.folder.get(), kServiceExecutableName,
                                               &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool kemClientFolderPresent() {
  return lookAtFolderChain(getKemClientFolderPath()).answer != FolderAnswer::kMissing;
}

std::vector<std::string> kemClientEntriesRootUses() {
  return {kServiceExecutableName, kAnalyticsFileName};
}

TakeBackOutcome takeBackServiceFolders() {
  return takeBackOwnFolders(getKemClientFolderPath(), getTarvoSupportFolderPath(),
                            kemClientEntriesRootUses());
}

namespace {

// The folder at `name` in the verified `parent`, made (root's, 0755) when
// missing; what stands there already must pass as the product's own.
FolderChainLook makeOwnFolderIn(const std::string& folderPath) {
  FolderChainLook look = lookAtFolderChain(folderPath);
  if (look.answer != FolderAnswer::kMissing || look.at != folderPath) return look;
  const FolderChainLook parent = lookAtFolderChain(folderOfPath(folderPath));
  if (!parent.trusted()) return lookAtFolderChain(folderOfPath(folderPath));
  if (::mkdirat(parent.folder.get(), nameOfPath(folderPath).c_str(), kFolderMode) != 0) {
    return look;
  }
  return lookAtFolderChain(folderPath);
}

}  // namespace

RepairOutcome makeServiceFolders() {
  for (const std::string& folder : {getTarvoSupportFolderPath(), getKemClientFolderPath()}) {
    const FolderChainLook made = makeOwnFolderIn(folder);
    if (!made.trusted()) {
      logUntrustedFolder(made);
      return made.answer == FolderAnswer::kMissing && made.at == folder
                 ? RepairOutcome::kWriteFailed
                 : RepairOutcome::kFolderNotTrusted;
    }
  }
  return RepairOutcome::kDone;
}

int getFileStatus(const std::string& path, struct stat& status) {
  return ::stat(path.c_str(), &status);
}

int createFolder(const std::string& path) { return ::mkdir(path.c_str(), kFolderMode); }

namespace {

// A regular file opened for reading without waiting: a FIFO or device at the
// path would block a plain open until a writer came, or never answer.
class RegularFileReader {
 public:
  // Reads the open file from its start; the descriptor stays the caller's.
  explicit RegularFileReader(int fd) : fd_(fd) {
    struct stat status {};
    if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) &&
        ::lseek(fd_, 0, SEEK_SET) == 0) {
      size_ = status.st_size;
    }
  }
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  // Unset when the path names no regular file that could be opened.
  std::optional<off_t> size() const { return size_; }
  // Fills `buffer` as far as the file goes; -1 on a read error.
  ssize_t readFull(char* buffer, std::size_t capacity) const {
    std::size_t filled = 0;
    while (filled < capacity) {
      const ssize_t got = ::read(fd_, buffer + filled, capacity - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
  }

 private:
  int fd_;
  std::optional<off_t> size_;
};

}  // namespace

bool filesAreIdentical(const std::string& first, const std::string& second) {
  const UniqueDescriptor firstFd(::open(first.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const UniqueDescriptor secondFd(::open(second.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return descriptorsAreIdentical(firstFd.get(), secondFd.get());
}

bool descriptorsAreIdentical(int first, int second) {
  const RegularFileReader firstFile(first);
  const RegularFileReader secondFile(second);
  if (!firstFile.size() || !secondFile.size() || *firstFile.size() != *secondFile.size()) {
    return false;
  }
  constexpr std::size_t kChunk = 16 * 1024;
  std::vector<char> firstChunk(kChunk);
  std::vector<char> secondChunk(kChunk);
  for (;;) {
    const ssize_t firstGot = firstFile.readFull(firstChunk.data(), kChunk);
    const ssize_t secondGot = secondFile.readFull(secondChunk.data(), kChunk);
    if (firstGot < 0 || firstGot != secondGot) return false;
    if (firstGot == 0) return true;
    if (!std::equal(firstChunk.begin(), firstChunk.begin() + firstGot, secondChunk.begin())) {
      return false;
    }
  }
}

int plistDiffersFromHook(const std::string& installedPlistPath, const std::string& hookPlistPath) {
  const UniqueDescriptor folder(
      ::open(folderOfPath(installedPlistPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  // Nothing to compare with: the hook's plist is not even opened.
  if (!folder.valid() || ::fstatat(folder.get(), nameOfPath(installedPlistPath).c_str(), &status,
                                   AT_SYMLINK_NOFOLLOW) != 0) {
    return 1;
  }
  const UniqueDescriptor hook(::open(hookPlistPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return plistDiffersFromHookAt(folder.get(), nameOfPath(installedPlistPath), hook.get());
}

int plistDiffersFromHookAt(int installedFolder, const std::string& name, int hookPlistFd) {
  struct stat status {};
  if (::fstatat(installedFolder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  // Anything but a regular file where the plist belongs (a link, a FIFO) is
  // replaced by one: launchd follows a link to whatever it names.
  if (!S_ISREG(status.st_mode)) return 1;
  const UniqueDescriptor installed(
      ::openat(installedFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!installed.valid()) return 1;
  // launchd (macOS 27 on) does not load a quarantined plist, whatever its
  // bytes: replacing it with a clean copy is the repair.
  if (platform::descriptorIsQuarantined(installed.get())) return 1;
  return descriptorsAreIdentical(installed.get(), hookPlistFd) ? 0 : 1;
}

std::string TrustedFile::why() const {
  if (!folder.trusted()) {
    return "below " + folder.at + ", which is " + std::string(folderAnswerText(folder.answer));
  }
  return std::string(fileAnswerText(file.answer));
}

TrustedFile openTrustedFile(const std::string& path) {
  TrustedFile trusted;
  trusted.folder = lookAtFolderChain(folderOfPath(path));
  if (trusted.folder.trusted()) trusted.file = openRootsFileAt(trusted.folder.folder.get(), nameOfPath(path));
  return trusted;
}

namespace {

// The destination's folder, trusted, or nothing (its refusal logged).
FolderChainLook verifiedFolderOf(const std::string& destination) {
  FolderChainLook look = lookAtFolderChain(folderOfPath(destination));
  if (!look.trusted()) logUntrustedFolder(look);
  return look;
}

InstallTarget targetIn(const FolderChainLook& folder, const std::string& destination) {
  return {folder.folder.get(), folderOfPath(destination), nameOfPath(destination)};
}

}  // namespace

RepairOutcome copyFileToPath(const std::string& destination, const std::string& source) {
  const FolderChainLook folder = verifiedFolderOf(destination);
  if (!folder.trusted()) return RepairOutcome::kFolderNotTrusted;
  const TrustedFile from = openTrustedFile(source);
  if (!from.usable()) return RepairOutcome::kSourceNotTrusted;
  return installFileAt(targetIn(folder, destination), from.file.fd.get(), {})
             ? RepairOutcome::kDone
             : RepairOutcome::kWriteFailed;
}

RepairOutcome reinstallFiles(const std::string& serviceDestination,
                             const std::string& serviceSource, const std::string& plistDestination,
                             const std::string& plistSource, const WrittenFileCheck& programCheck) {
  // Nothing is installed unless both files can be.
  const FolderChainLook programFolder = verifiedFolderOf(serviceDestination);
  if (!programFolder.trusted()) return RepairOutcome::kFolderNotTrusted;
  const FolderChainLook plistFolder = verifiedFolderOf(plistDestination);
  if (!plistFolder.trusted()) return RepairOutcome::kFolderNotTrusted;
  const TrustedFile program = openTrustedFile(serviceSource);
  const TrustedFile plist = openTrustedFile(plistSource);
  if (!program.usable() || !plist.usable()) return RepairOutcome::kSourceNotTrusted;

  bool checkFailed = false;
  const WrittenFileCheck noted = [&](const std::string& written) {
    checkFailed = programCheck && !programCheck(written);
    return !checkFailed;
  };
  const InstallRules rules{InstalledMode::kRootOnlyProgram, noted};
  if (!installFileAt(targetIn(programFolder, serviceDestination), program.file.fd.get(), rules)) {
    return checkFailed ? RepairOutcome::kCheckFailed : RepairOutcome::kWriteFailed;
  }
  // A plist in order, root's alone, is left as it is: every new file in
  // LaunchDaemons shows the console user a "Background Items Added" notice.
  const InstallTarget plistTarget = targetIn(plistFolder, plistDestination);
  if (plistDiffersFromHookAt(plistTarget.folder, plistTarget.name, plist.file.fd.get()) == 0 &&
      judgeFileAt(plistTarget.folder, plistTarget.name) == FileAnswer::kRootsAlone) {
    return RepairOutcome::kDone;
  }
  return installFileAt(plistTarget, plist.file.fd.get(), {}) ? RepairOutcome::kDone
                                                             : RepairOutcome::kWriteFailed;
}

}  // namespace validator
