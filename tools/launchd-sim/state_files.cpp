#include "tools/launchd-sim/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/launchd-sim/domain_table.h"

namespace launchd_sim {
namespace {

constexpr mode_t kGroupOrWorldWrite = S_IWGRP | S_IWOTH;
constexpr char kUsersFolder[] = "users";

std::string describe(const char* call, const std::filesystem::path& path) {
  return std::string(call) + " " + path.string() + ": " + std::strerror(errno);
}

bool writeAllAt(int fd, std::string_view content, off_t offset) {
  while (!content.empty()) {
    const ssize_t written = pwrite(fd, content.data(), content.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<size_t>(written));
    offset += written;
  }
  return true;
}

// Why the file open at `fd` must not be believed, or empty when it may be:
// a file that someone besides root and `owner` could have written.
std::string untrustedBecause(int fd, uid_t owner) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != 0 && info.st_uid != owner) {
    return "owned by uid " + std::to_string(info.st_uid);
  }
  if ((info.st_mode & kGroupOrWorldWrite) != 0) return "writable by group or others";
  return {};
}

// Why the folder at `path` lets someone besides root and `owner` change
// what it holds, or empty when it does not. A sticky folder that others may
// write (like /tmp) is allowed where `stickyWillDo` says so: there nobody
// can rename or remove another's file.
std::string folderUntrustedBecause(const std::filesystem::path& path, uid_t owner,
                                   bool stickyWillDo) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != 0 && info.st_uid != owner) {
    return "owned by uid " + std::to_string(info.st_uid);
  }
  const bool sticky = (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & kGroupOrWorldWrite) != 0 && !(stickyWillDo && sticky)) {
    return "writable by group or others";
  }
  return {};
}

// Makes the folder with `mode` (the umask left out) unless it exists.
bool makeFolder(const std::filesystem::path& path, mode_t mode) {
  if (mkdir(path.c_str(), 0700) == 0) return chmod(path.c_str(), mode) == 0;
  return errno == EEXIST;
}

std::string userFileName(std::string_view kind, std::string_view domain) {
  std::string name(domain);
  std::replace(name.begin(), name.end(), '/', '.');
  return std::string(kind) + "." + name;
}

std::filesystem::path domainFolder(const std::filesystem::path& stateDir, std::string_view domain) {
  return domain == "system" ? stateDir : stateDir / kUsersFolder;
}

std::optional<std::string> readAllFrom(int fd) {
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const std::filesystem::path& path, mode_t mode,
                                           std::string* error, uid_t owner) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  mode &= ~kGroupOrWorldWrite;
  bool created = false;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    // Another caller created it in between: open theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    if (error) *error = describe("open", path);
    return std::nullopt;
  }
  // The umask must not narrow the file's mode to one readers cannot read.
  if ((created && fchmod(fd, mode) != 0) || flock(fd, LOCK_EX) != 0) {
    if (error) *error = describe(created ? "fchmod/flock" : "flock", path);
    ::close(fd);
    return std::nullopt;
  }
  if (const std::string why = untrustedBecause(fd, owner); !why.empty()) {
    if (error) *error = path.string() + ": " + why;
    ::close(fd);
    return std::nullopt;
  }
  return LockedFile(fd, created);
}

LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(other.fd_), created_(other.created_) {
  other.fd_ = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    created_ = other.created_;
    other.fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LockedFile::readAll() const {
  std::string content;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}

bool LockedFile::replace(std::string_view content) const {
  return ftruncate(fd_, 0) == 0 && writeAllAt(fd_, content, 0);
}

bool LockedFile::append(std::string_view content) const {
  const off_t end = lseek(fd_, 0, SEEK_END);
  return end >= 0 && writeAllAt(fd_, content, end);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, bool* missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (missing) *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return std::nullopt;
  auto content = readAllFrom(fd);
  ::close(fd);
  return content;
}

std::optional<std::string> readTrustedFile(const std::filesystem::path& path, uid_t owner,
                                           bool* missing, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (missing) *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) {
    if (error) *error = describe("open", path);
    return std::nullopt;
  }
  const std::string why = untrustedBecause(fd, owner);
  auto content = why.empty() ? readAllFrom(fd) : std::nullopt;
  ::close(fd);
  if (!why.empty() && error) *error = path.string() + ": " + why;
  return content;
}

bool ensureStateDir(const std::filesystem::path& dir, std::string* error, uid_t owner) {
  const std::filesystem::path users = dir / kUsersFolder;
  if (!makeFolder(dir, 0755) || !makeFolder(users, 01777)) {
    if (error) *error = describe("state folder", dir);
    return false;
  }
  std::string why = folderUntrustedBecause(dir, owner, false);
  const std::filesystem::path& bad = why.empty() ? users : dir;
  if (why.empty()) why = folderUntrustedBecause(users, owner, true);
  if (why.empty()) return true;
  if (error) *error = "state folder " + bad.string() + ": " + why;
  return false;
}

std::filesystem::path domainTablePath(const std::filesystem::path& stateDir,
                                      std::string_view domain) {
  return domainFolder(stateDir, domain) / domainFileName(domain);
}

std::filesystem::path domainFaultsPath(const std::filesystem::path& stateDir,
                                       std::string_view domain) {
  if (domain == "system") return stateDir / "faults";
  return domainFolder(stateDir, domain) / userFileName("faults", domain);
}

std::filesystem::path domainJournalPath(const std::filesystem::path& stateDir,
                                        std::string_view domain) {
  if (domain == "system") return stateDir / "journal";
  return domainFolder(stateDir, domain) / userFileName("journal", domain);
}

}  // namespace launchd_sim

namespace launchd_sim {

std::vector<JournalEntry> readJournals(const std::filesystem::path& stateDir) {
  std::vector<JournalEntry> entries;
  const auto addJournal = [&entries, &stateDir](uid_t uid) {
    const std::string domain = domainForEuid(uid);
    bool missing = false;
    const auto text = readTrustedFile(domainJournalPath(stateDir, domain), uid, &missing, nullptr);
    for (auto& entry : parseJournal(text.value_or(""))) {
      if (entry.euid == uid && entry.domain == domain) entries.push_back(std::move(entry));
    }
  };
  addJournal(0);
  constexpr std::string_view kUserJournal = "journal.user.";
  std::error_code error;
  for (std::filesystem::directory_iterator item(stateDir / kUsersFolder, error), end;
       !error && item != end; item.increment(error)) {
    const std::string name = item->path().filename().string();
    if (!name.starts_with(kUserJournal)) continue;
    const auto uid = domainUid("user/" + name.substr(kUserJournal.size()));
    if (uid && *uid != 0) addJournal(*uid);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const JournalEntry& a, const JournalEntry& b) {
                     return a.atNanoseconds < b.atNanoseconds;
                   });
  return entries;
}

}  // namespace launchd_sim
