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
#include "service/trusted_folders.h"
#include "vocabulary/constants.h"

namespace validator {

namespace {

constexpr mode_t kFolderMode = 0755;

std::string joinPath(const std::string& folder, const char* name) { return folder + "/" + name; }

std::string getOstrelClientFolderPath() {
  return joinPath(joinPath(getTarvoSupportFolderPath(), kDesktopCommonFolderName),
                  kOstrelClientFolderName);
}

}  // namespace

std::string getTarvoSupportFolderPath() {
  const std::string path =
      joinPath(platform::foundation::localApplicationSupportFolder(), kTarvoFolderName);
  // A folder that cannot be made is met later by whoever uses the path.
  if (!pathExists(path)) (void)createFolder(path);
  return path;
}

std::string getKemClientFolderPath() {
  return joinPath(getTarvoSupportFolderPath(), kKemClientFolderName);
}

std::string getServiceExecutablePath() {
  return joinPath(getKemClientFolderPath(), kServiceExecutableName);
}

std::string getServicePlistPath() {
  return std::string(kLaunchDaemonsFolder) + "/" + kServicePlistFileName;
}

std::string getCustomHookFolderPath() {
  return joinPath(getOstrelClientFolderPath(), kCustomHookFolderName);
}

std::string getCustomHookPlistPath() {
  return joinPath(getCustomHookFolderPath(), kServicePlistFileName);
}

std::string getCustomHookServicePath() {
  return joinPath(getOstrelClientFolderPath(), kServiceExecutableName);
}

bool pathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool serviceExecutableExists() { return pathExists(getServiceExecutablePath()); }

int getFileStatus(const std::string& path, struct stat& status) {
  return ::stat(path.c_str(), &status);
}

int createFolder(const std::string& path) { return ::mkdir(path.c_str(), kFolderMode); }

namespace {

// A regular file opened for reading without waiting: a FIFO or device at the
// path would block a plain open until a writer came, or never answer.
class RegularFileReader {
 public:
  explicit RegularFileReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    struct stat status {};
    if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) size_ = status.st_size;
  }
  ~RegularFileReader() {
    if (fd_ >= 0) ::close(fd_);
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

bool isRegularFileItself(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool filesAreIdentical(const std::string& first, const std::string& second) {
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
  if (!pathExists(installedPlistPath)) return 1;
  // Anything but a regular file where the plist belongs (a link, a FIFO) is
  // replaced by one: launchd follows a link to whatever it names.
  if (!isRegularFileItself(installedPlistPath)) return 1;
  // launchd (macOS 27 on) does not load a quarantined plist, whatever its
  // bytes: replacing it with a clean copy is the repair.
  if (platform::pathIsQuarantined(installedPlistPath)) return 1;
  return filesAreIdentical(installedPlistPath, hookPlistPath) ? 0 : 1;
}

RunResult copyFileToPath(const std::string& destination, const std::string& source) {
  if (!secureFolderChain(folderOfPath(destination), "")) return kResultPlistCopyFailed;
  return installFile(destination, source, {}) ? 0 : kResultPlistCopyFailed;
}

RunResult reinstallFiles(const std::string& serviceDestination, const std::string& serviceSource,
                         const std::string& plistDestination, const std::string& plistSource,
                         const WrittenFileCheck& programCheck) {
  // Nothing is installed unless both files can be.
  if (!secureFolderChain(folderOfPath(serviceDestination), "") ||
      !secureFolderChain(folderOfPath(plistDestination), "")) {
    return kResultReinstallCopyFailed;
  }
  const InstallRules program{InstalledMode::kRootOnlyProgram, programCheck};
  if (!installFile(serviceDestination, serviceSource, program)) return kResultReinstallCopyFailed;
  // A plist in order, root's alone, is left as it is: every new file in
  // LaunchDaemons shows the console user a "Background Items Added" notice.
  if (plistDiffersFromHook(plistDestination, plistSource) == 0 &&
      onlyRootMayChange(plistDestination)) {
    return 0;
  }
  // Both folders were found root's alone above.
  return installFile(plistDestination, plistSource, {}) ? 0 : kResultReinstallCopyFailed;
}

}  // namespace validator
