#include "kest/utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

// After <cstring>, so that basename is the POSIX one, which may change its
// argument and returns "." for an empty path.
#include <libgen.h>

#include "kest/log_file.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/path.h"
#include "platform/sysinfo/sysinfo.h"

namespace kest {
namespace {

namespace foundation = platform::foundation;
namespace sysinfo = platform::sysinfo;

// Text handed to the platform as a C string ends at its first zero byte.
std::string_view asCString(const std::string& text) { return std::string_view(text.c_str()); }

bool replaceOnSuccess(std::string& target, std::optional<std::string> result) {
  if (!result) return false;
  target = std::move(*result);
  return true;
}

// mkdir with mode 0700 where an existing item counts as success.
bool makeFolderUnlessPresent(const char* path) {
  return ::mkdir(path, 0700) == 0 || errno == EEXIST;
}

// A source opened for reading without following a final symbolic link; only
// a regular file is accepted.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  bool good() const { return fd_ >= 0; }

  // Fills `buffer` as far as the file allows, like a stream's read: fewer
  // than `size` bytes means the end was reached (or reading failed).
  std::size_t read(char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t got = ::read(fd_, buffer + filled, size - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }

 private:
  int fd_;
};

}  // namespace

int getCurrentTime(timeval& time) { return ::gettimeofday(&time, nullptr); }

bool getDatetime(std::string& text) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  char buffer[kDatetimeBufferSize];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%m-%d-%Y %H-%M-%S", &local);
  if (length == 0) return false;
  text.assign(buffer, length);
  return true;
}

int getLogMessage(char* buffer, unsigned long bufferSize, const char* format, va_list* args) {
  if (args == nullptr) return 0;
  va_list copy;
  va_copy(copy, *args);
  const int length = std::vsnprintf(buffer, bufferSize - 1, format, copy);
  va_end(copy);
  return length;
}

bool getUserFolderPath(std::string& folder) {
  std::optional<std::string> home = sysinfo::homeFolderOfEffectiveUser();
  if (!home || home->size() >= kHomePathBufferSize) return false;
  folder = std::move(*home);
  return true;
}

bool getUserFolder(std::string& folder) {
  const std::optional<uid_t> consoleUser = sysinfo::consoleUserId();
  const uid_t ownUid = sysinfo::effectiveUserId();
  if (!consoleUser || *consoleUser == ownUid) return getUserFolderPath(folder);

  if (!sysinfo::setEffectiveUserId(*consoleUser)) return false;
  std::string consoleHome;
  const bool found = getUserFolderPath(consoleHome);
  // Still running as the console user would be worse than having no folder:
  // the answer only counts once the own identity is back.
  if (!sysinfo::setEffectiveUserId(ownUid) || !found) return false;
  folder = std::move(consoleHome);
  return true;
}

bool getTempPath(std::string& folder) {
  std::string home;
  if (!getUserFolder(home)) return false;
  char buffer[kTempPathBufferSize];
  const int logsLength = std::snprintf(buffer, sizeof buffer, "%s/Library/Logs", home.c_str());
  if (logsLength < 0 || static_cast<unsigned long>(logsLength) >= sizeof buffer) return false;
  std::snprintf(buffer, sizeof buffer, "%s/Library", home.c_str());
  if (!makeFolderUnlessPresent(buffer)) return false;
  std::snprintf(buffer, sizeof buffer, "%s/Library/Logs", home.c_str());
  if (!makeFolderUnlessPresent(buffer)) return false;
  folder = buffer;
  return true;
}

bool createDirectoryPath(const std::string& path) {
  return foundation::createDirectoryAtPath(std::string(asCString(path)));
}

bool changeFileExtension(std::string& path, const std::string& extension) {
  const std::optional<std::string> stem =
      foundation::stringByDeletingPathExtension(asCString(path));
  if (!stem) return false;
  return replaceOnSuccess(path,
                          foundation::stringByAppendingPathExtension(*stem, asCString(extension)));
}

bool addFileExtension(std::string& path, const std::string& extension) {
  return replaceOnSuccess(
      path, foundation::stringByAppendingPathExtension(asCString(path), asCString(extension)));
}

bool removeFileExtension(std::string& path) {
  return replaceOnSuccess(path, foundation::stringByDeletingPathExtension(asCString(path)));
}

bool appendPath(std::string& path, const std::string& component) {
  return replaceOnSuccess(
      path, foundation::stringByAppendingPathComponent(asCString(path), asCString(component)));
}

bool removeLastPathComponent(std::string& path) {
  return replaceOnSuccess(path, foundation::stringByDeletingLastPathComponent(asCString(path)));
}

bool isFileName(const std::string& path) {
  const std::optional<std::string> last = foundation::lastPathComponent(asCString(path));
  if (!last) return false;
  return foundation::compare(asCString(path), *last) == foundation::ComparisonResult::kOrderedSame;
}

bool getFileExtension(const std::string& path, std::string& extension) {
  const std::size_t dot = path.rfind('.');
  if (path.empty() || dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  return true;
}

bool getFilePathBaseName(const std::string& path, std::string& name) {
  name.clear();
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) return false;
  const char* base = ::basename(copy);
  const bool found = base != nullptr && base[0] != '\0';
  if (found) name = base;
  std::free(copy);
  return found;
}

bool fileExistsAtPath(std::string& path) {
  return foundation::itemKindAtPath(std::string(asCString(path))) == foundation::ItemKind::kFile;
}

bool folderExitsAtPath(const std::string& path) {
  return foundation::itemKindAtPath(std::string(asCString(path))) == foundation::ItemKind::kFolder;
}

bool getFileSize(const std::string& path, long long& size) {
  const std::optional<long long> found = foundation::fileSizeAtPath(std::string(asCString(path)));
  if (!found) return false;
  size = *found;
  return true;
}

bool copyContentOfFileToFile(const std::string& source, std::string& destination) {
  SourceFile in(source);
  if (!in.good()) return false;
  LogFile out;
  if (!out.openForTruncation(destination)) return false;
  char chunk[kCopyChunkSize];
  std::size_t got = 0;
  do {
    got = in.read(chunk, sizeof chunk);
    out.write(std::string_view(chunk, got));
  } while (got == sizeof chunk);
  out.close();
  return true;
}

bool utilGetCurrentOSVersion(int& major, int& minor, int& patch) {
  using sysinfo::VersionComponent;
  int* outputs[] = {&major, &minor, &patch};
  const VersionComponent components[] = {VersionComponent::kMajor, VersionComponent::kMinor,
                                         VersionComponent::kPatch};
  for (int i = 0; i < 3; ++i) {
    const std::optional<int> value = sysinfo::systemVersionComponent(components[i]);
    if (!value) return false;
    *outputs[i] = *value;
  }
  return true;
}

}  // namespace kest
