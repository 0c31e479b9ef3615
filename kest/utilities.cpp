#include "kest/utilities.h"

#include <SystemConfiguration/SystemConfiguration.h>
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
#include <vector>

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

// Folders just made, held open until their group is set: a new folder takes
// the group of the folder it is made in, as it does on macOS, whatever the
// group of the identity that made it. Set by descriptor, once the own
// identity is back (the console user is not a member of the groups of a root
// process, so the change would be refused to it); a refusal leaves the
// folder usable all the same.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (const Made& made : made_) ::close(made.fd);
  }
  void add(int fd, gid_t group) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) made_.push_back({copy, group});
  }
  void takeTheirParentsGroups() const {
    for (const Made& made : made_) {
      // A refused change leaves the folder with the creator's group, still usable.
      if (::fchown(made.fd, static_cast<uid_t>(-1), made.group) != 0) continue;
    }
  }

 private:
  struct Made {
    int fd;
    gid_t group;
  };
  std::vector<Made> made_;
};

// The folder `name` inside the open folder `parent`, made with mode 0700
// when missing, and opened without following a link: a link planted in its
// place (to a folder of root's, say) is refused, never made or walked
// through. -1 when it cannot be made or is not a folder of its own. `group`
// comes in as the group of `parent` (once set) and goes out as the group of
// the folder.
int openOrMakeFolderAt(int parent, const char* name, gid_t& group, MadeFolders& made) {
  const bool isNew = ::mkdirat(parent, name, 0700) == 0;
  if (!isNew && errno != EEXIST) return -1;
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (folder < 0) return -1;
  if (isNew) {
    made.add(folder, group);
  } else if (::fstat(folder, &info) == 0) {
    group = info.st_gid;
  }
  return folder;
}

// "<home>/Library/Logs", made step by step from the home folder down.
bool makeLogsFolderBelow(const std::string& home, MadeFolders& made) {
  const int homeFolder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (homeFolder < 0) return false;
  gid_t group = ::fstat(homeFolder, &info) == 0 ? info.st_gid : static_cast<gid_t>(-1);
  const int library = openOrMakeFolderAt(homeFolder, "Library", group, made);
  ::close(homeFolder);
  if (library < 0) return false;
  const int logs = openOrMakeFolderAt(library, "Logs", group, made);
  ::close(library);
  if (logs < 0) return false;
  ::close(logs);
  return true;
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

namespace {

// The user id of the user logged in at the console; none when nobody is.
// Only the id is used: the name is given back at once.
std::optional<uid_t> consoleUserId() {
  uid_t uid = 0;
  const CFStringRef name = SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr);
  if (name == nullptr) return std::nullopt;
  CFRelease(name);
  return uid;
}

// Runs `work` as the console user when that is someone else than the
// effective user (switching the effective uid there and back), else as the
// effective user. False when the switch is refused, when `work` fails, or
// when the own identity cannot be taken back.
template <typename Work>
bool asConsoleUser(Work work) {
  const std::optional<uid_t> consoleUser = consoleUserId();
  const uid_t ownUid = sysinfo::effectiveUserId();
  if (!consoleUser || *consoleUser == ownUid) return work();
  if (!sysinfo::setEffectiveUserId(*consoleUser)) return false;
  const bool done = work();
  // Still running as the console user would be worse than having no answer:
  // it only counts once the own identity is back.
  return sysinfo::setEffectiveUserId(ownUid) && done;
}

}  // namespace

bool getUserFolder(std::string& folder) {
  std::string home;
  if (!asConsoleUser([&] { return getUserFolderPath(home); })) return false;
  folder = std::move(home);
  return true;
}

bool getTempPath(std::string& folder) {
  // The folders are made by the console user, in the console user's home:
  // made by root, a home whose Library is a link would have root make Logs
  // wherever the link points.
  std::string logs;
  MadeFolders made;
  const bool found = asConsoleUser([&] {
    std::string home;
    if (!getUserFolderPath(home)) return false;
    char buffer[kTempPathBufferSize];
    const int length = std::snprintf(buffer, sizeof buffer, "%s/Library/Logs", home.c_str());
    if (length < 0 || static_cast<unsigned long>(length) >= sizeof buffer) return false;
    if (!makeLogsFolderBelow(home, made)) return false;
    logs = buffer;
    return true;
  });
  made.takeTheirParentsGroups();
  if (!found) return false;
  folder = std::move(logs);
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

namespace {

// The folder at `folder` opened one component at a time below `start`
// (already open), never through a link.
int openFolderBelow(int start, const std::string& relative) {
  int current = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
  std::size_t from = 0;
  while (current >= 0 && from < relative.size()) {
    std::size_t slash = relative.find('/', from);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(from, slash - from);
    from = slash + 1;
    if (name.empty() || name == ".") continue;
    const int next =
        name == ".." ? -1
                     : ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  return current;
}

// The folder of a marker, reached from the home folder (which the user
// cannot swap: its parent is not theirs) or else from "/", every folder
// below opened without following a link: a folder swapped for a link on
// the way is never entered.
int openMarkerFolder(const std::string& folder) {
  std::string home;
  const bool belowHome = getUserFolderPath(home) && !home.empty() &&
                         folder.compare(0, home.size(), home) == 0 &&
                         (folder.size() == home.size() || folder[home.size()] == '/');
  const std::string top = belowHome ? home : "/";
  const int start = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return -1;
  const int opened = openFolderBelow(start, belowHome ? folder.substr(home.size()) : folder);
  ::close(start);
  return opened;
}

}  // namespace

bool markerFileAtPath(const std::string& path) {
  const std::string plain(asCString(path));
  const std::size_t slash = plain.rfind('/');
  if (slash == std::string::npos || slash + 1 == plain.size()) return false;
  const std::string folderPath = slash == 0 ? "/" : plain.substr(0, slash);
  const std::string name = plain.substr(slash + 1);
  bool counts = false;
  const bool lookedUp = asConsoleUser([&] {
    const int folder = openMarkerFolder(folderPath);
    if (folder < 0) return true;
    struct stat status {};
    // Only a marker its user (or root) left, with no second name: a hard
    // link to someone else's file is no marker of the user's.
    const uid_t user = sysinfo::effectiveUserId();
    counts = ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(status.st_mode) && status.st_nlink == 1 &&
             (status.st_uid == user || status.st_uid == 0);
    ::close(folder);
    return true;
  });
  return lookedUp && counts;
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
