#include "kest/log_target_default.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "kest/log_segments.h"
#include "kest/utilities.h"
#include "platform/sysinfo/sysinfo.h"

namespace kest {

namespace {

constexpr int kLockProjectId = 11;
constexpr unsigned long kMessageBufferSize = 4096;
constexpr long long kSizeCheckIntervalSeconds = 3600;
constexpr mode_t kNewLogFileMode = 0666;

// Lines carry thread ids unless the version could be read and has a major
// version of at most 10 and a minor version of at most 5.
bool linesCarryThreadIds() {
  int major = 0;
  int minor = 0;
  int patch = 0;
  if (!utilGetCurrentOSVersion(major, minor, patch)) return true;
  return !(major <= 10 && minor <= 5);
}

// The kernel's thread id asked once per thread, not once per record; a forked
// child's thread has a new id, so the child forgets the one it inherited.
thread_local std::int32_t cachedThreadId = 0;

void forgetThreadIdInChild() { cachedThreadId = 0; }

std::int32_t callingThreadId() {
  static const bool forgottenOnFork = pthread_atfork(nullptr, nullptr, forgetThreadIdInChild) == 0;
  if (cachedThreadId == 0 || !forgottenOnFork) {
    cachedThreadId = static_cast<std::int32_t>(platform::sysinfo::currentThreadId());
  }
  return cachedThreadId;
}

// The id's decimal text, made again only when the id changed.
std::string_view callingThreadIdText() {
  thread_local std::int32_t textOf = 0;
  thread_local char text[std::numeric_limits<std::int32_t>::digits10 + 2];
  thread_local std::size_t length = 0;
  const std::int32_t id = callingThreadId();
  if (length == 0 || textOf != id) {
    length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, id).ptr - text);
    textOf = id;
  }
  return {text, length};
}

long long currentSeconds() {
  timeval now{};
  getCurrentTime(now);
  return now.tv_sec;
}

// Opens a file for reading only, refusing a final symbolic link and anything
// but a regular file; with `soleName`, also a file that has another name (a
// hard link). O_NONBLOCK keeps a planted FIFO from blocking the caller, who
// holds the lock every writer waits for.
int openRegularForReading(const std::string& path, bool soleName = false) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd == -1) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (soleName && status.st_nlink != 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first bytes of the trace file, or nothing when it is missing, not a
// regular file with one name, or not the effective user's or root's: anyone
// may leave a file in a shared folder such as /tmp, and only its owner's word
// switches retention off; a second name a user made for a file of root's (a
// segment, whose first bytes the user wrote into the live log) is not root's
// word. Only read: a read-only trace file must count too.
std::string readTraceBytes(const std::string& tracePath) {
  char bytes[kTraceBytesRead] = {};
  int fd = openRegularForReading(tracePath, true);
  if (fd == -1) return {};
  struct stat status {};
  if (fstat(fd, &status) != 0 || (status.st_uid != geteuid() && status.st_uid != 0)) {
    close(fd);
    return {};
  }
  ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

// The names of the folder's entries that are this log's own: regular files
// of the effective user's (never a link, whoever it points to) with the live
// file's or a segment's exact name. Streamed: only those are held, however
// many entries the folder has, and no subfolder is entered (no name below
// one can have either form). Nothing when the folder cannot be read.
std::vector<std::string> ownLogFileNames(int folder, const LogNameParts& parts) {
  std::vector<std::string> names;
  const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* entries = listing == -1 ? nullptr : fdopendir(listing);
  if (entries == nullptr) {
    if (listing != -1) close(listing);
    return names;
  }
  const uid_t self = geteuid();
  for (const dirent* entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
    if (!isLogFileName(parts, entry->d_name)) continue;
    struct stat status {};
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_uid == self) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(entries);
  return names;
}

// Removes the folder's entry `name` when it still is a regular file of the
// effective user's. Failures are ignored, as retention's are.
void removeOwnFile(int folder, const std::string& name) {
  struct stat status {};
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return;
  }
  unlinkat(folder, name.c_str(), 0);
}

// Removes the segment at `path` when it still is the file open at `fd`.
void removeOwnSegment(const std::string& path, int fd) {
  struct stat made {};
  struct stat named {};
  if (fstat(fd, &made) == 0 && lstat(path.c_str(), &named) == 0 && made.st_dev == named.st_dev &&
      made.st_ino == named.st_ino) {
    unlink(path.c_str());
  }
}

// The record's message: the format itself without an argument list, else the
// format applied to the list, cut to what the fixed buffer holds. The usual
// "%s" needs no formatting, only the cut.
inline std::string_view messageText(const char* format, va_list* args, char* buffer,
                                    std::size_t size) {
  if (format == nullptr) return {};
  if (args == nullptr) return format;
  if (std::strcmp(format, "%s") == 0) {
    va_list copy;
    va_copy(copy, *args);
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    if (text == nullptr) text = "(null)";
    const std::size_t limit = size - 2;  // what the formatted form keeps
    return {text, strnlen(text, limit)};
  }
  getLogMessage(buffer, size, format, args);
  buffer[size - 1] = '\0';  // the last byte is never written
  return buffer;
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* identifier) {
  setIdentifier(identifier);
  threadIdFlag_ = linesCarryThreadIds();
}

LogTargetDefault::~LogTargetDefault() {
  dropLock();
  if (stream_.is_open()) stream_.close();
}

bool LogTargetDefault::SetStreamHandle(LogFile& stream) {
  if (!stream.openForAppend(logFilePath_)) return false;
  if (!stream.wasCreated()) return true;
  // On the descriptor, so the mode lands on the file just created and not on
  // whatever the path names by now; exact, whatever the umask.
  if (!stream.setMode(kNewLogFileMode)) {
    std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
    stream.clear();  // the file itself is open and usable
  }
  return true;
}

bool LogTargetDefault::SetStreamPath(const char* fileName) {
  std::string path;
  if (!getTempPath(path)) return false;
  if (!appendPath(path, fileName == nullptr ? std::string() : std::string(fileName))) return false;
  logFilePath_ = path;
  return true;
}

bool LogTargetDefault::onRegisterTarget() {
  if (!usable_) return false;
  if (logFilePath_.empty() && !SetStreamPath(logFileName_.c_str())) return false;
  if (!SetStreamHandle(stream_)) return false;
  if (!lock_) createLock();
  lastCheckTime_ = currentSeconds();
  lastRecordTime_ = lastCheckTime_;
  if (takeLock() == LockWait::kTaken) {
    SegmentLogFile(true);
    lock_->release();
  }
  attached_ = true;
  return true;
}

bool LogTargetDefault::onUnregisterTarget() {
  if (stream_.is_open()) stream_.close();
  dropLock();
  attached_ = false;
  return true;
}

void LogTargetDefault::setLockWaitBudget(std::chrono::milliseconds total) {
  lockBudget_.emplace(total);
}

bool LogTargetDefault::retireLock() {
  if (!lock_) return true;
  retired_ = true;
  if (lockBudget_) return lock_->retire(*lockBudget_);
  WaitBudget unlimited = WaitBudget::unlimited();
  return lock_->retire(unlimited);
}

void LogTargetDefault::createLock() {
  lock_ = std::make_unique<BinaryLock>();
  // Without a budget, a lock that could not be created refuses every wait:
  // nothing is written. With one, lines are then written without the lock.
  if (lockBudget_) {
    lock_->create(logFilePath_, kLockProjectId, *lockBudget_);
  } else {
    lock_->create(logFilePath_, kLockProjectId);
  }
}

void LogTargetDefault::dropLock() {
  if (!lock_) return;
  if (lockBudget_) {
    lock_->finalize(*lockBudget_);
  } else {
    lock_->finalize();
  }
  lock_.reset();
  retired_ = false;
}

// Inline into writeLog: the lock's first try returns from the kernel there.
inline LockWait LogTargetDefault::takeLock() {
  if (!lockBudget_) return lock_->wait() ? LockWait::kTaken : LockWait::kUnusable;
  const LockWait result = lock_->wait(*lockBudget_);
  return result == LockWait::kGone && !retired_ ? takeRenewedLock() : result;
}

LockWait LogTargetDefault::takeRenewedLock() {
  // Removed under us (by whoever made it): the peers that go on make or find
  // a new one, and so does this writer.
  lock_->finalize(*lockBudget_);
  createLock();
  return lock_->wait(*lockBudget_);
}

// Why a line is written without the lock, once per reason and registration,
// in a line of its own just before the first such line.
std::string_view LogTargetDefault::unlockedNotice(LockWait reason) {
  unsigned bit = 1u << static_cast<unsigned>(reason);
  if (retired_ && reason != LockWait::kTimedOut) return {};
  if ((noticedReasons_ & bit) != 0) return {};
  noticedReasons_ |= bit;
  switch (reason) {
    case LockWait::kTimedOut:
      return kLockHeldNotice;
    case LockWait::kGone:
      return kLockGoneNotice;
    default:
      return kLockUnusableNotice;
  }
}

// Kept whole (g++'s noipa: not split into a filter and a body the filter
// calls), so that a record's last system call returns straight to the
// caller. clang does not split functions so and has no such attribute.
#if defined(__GNUC__) && !defined(__clang__)
#define KEST_KEPT_WHOLE __attribute__((noipa))
#else
#define KEST_KEPT_WHOLE
#endif
KEST_KEPT_WHOLE bool LogTargetDefault::writeLog(Log_Level level, const char* context1,
                                                const char* context2, const char* context3,
                                                const char* component, const char* detail1,
                                                const char* detail2, const char* format,
                                                va_list* args, unsigned long long timeMs) {
  if (level < getLogLevel()) return true;
  const std::lock_guard<std::mutex> writer(writeMutex_);
  lastWriteFailed_ = true;
  if (!lock_) return true;
  const LockWait lock = takeLock();
  // Without a budget a refused wait drops the record; with one the record is
  // written all the same, as one append, only the size check needs the lock.
  if (lock != LockWait::kTaken && !lockBudget_) [[unlikely]] {
    return true;
  }
  // The previous record's time decides: this record stamps its own below.
  if (lock == LockWait::kTaken && lastRecordTime_ - lastCheckTime_ >= kSizeCheckIntervalSeconds)
      [[unlikely]] {
    if (SegmentLogFile(true)) lastCheckTime_ = lastRecordTime_;
  }
  char formatted[kMessageBufferSize];
  const std::string_view message = messageText(format, args, formatted, sizeof formatted);
  const RecordTexts texts{context1, context2, context3, component, detail1, detail2};
  line_.clear();
  if (lock != LockWait::kTaken) [[unlikely]] {
    const std::string_view notice = unlockedNotice(lock);
    if (!notice.empty()) {
      buildLine(line_, timeMs, static_cast<Log_Level>(kTokenNoticeLevel), texts, notice);
      line_.push_back('\n');
    }
  }
  buildLine(line_, timeMs, level, texts, message);
  // Line and line end in one write: an append that no other writer's line can
  // split, whether or not the lock was had.
  line_.push_back('\n');
  lastWriteFailed_ = !stream_.appendLine(line_.view());
  if (lock == LockWait::kTaken) lock_->release();
  return true;
}

void LogTargetDefault::formatLog(unsigned long long timeMs, Log_Level level, const char* context1,
                                 const char* context2, const char* context3, const char* component,
                                 const char* detail1, const char* detail2, const char* message,
                                 std::string& line) {
  RecordLineBuffer built;
  buildLine(built, timeMs, level, {context1, context2, context3, component, detail1, detail2},
            message == nullptr ? std::string_view() : std::string_view(message));
  line.append(built.view());
}

void LogTargetDefault::buildLine(RecordLineBuffer& line, unsigned long long timeMs, Log_Level level,
                                 const RecordTexts& texts, std::string_view message) {
  line.commit(stampTime(timeMs, line.reserve(kTimeStampBufferSize)));
  Log_Level shown = level;
  if (carriesAccessToken(message)) {
    message = kTokenNotice;
    shown = static_cast<Log_Level>(kTokenNoticeLevel);
  }
  const std::string_view threadId = threadIdFlag_ ? callingThreadIdText() : std::string_view();
  appendRecordFields(line, logLevelLabel(shown), texts, threadId, message, separator_);
}

void LogTargetDefault::getTimeStr(unsigned long long timeMs, char* buffer) {
  stampTime(timeMs, buffer);
}

std::size_t LogTargetDefault::stampTime(unsigned long long timeMs, char* buffer) {
  long long seconds = 0;
  long milliseconds = 0;
  if (timeMs == 0) {
    timeval now{};
    getCurrentTime(now);
    seconds = now.tv_sec;
    milliseconds = static_cast<long>(now.tv_usec / 1000);
  } else {
    seconds = static_cast<long long>(timeMs / 1000);
    milliseconds = static_cast<long>(timeMs % 1000);
  }
  lastRecordTime_ = seconds;
  return timeStamps_.format(static_cast<std::time_t>(seconds), milliseconds, buffer);
}

std::string LogTargetDefault::getLogLevelString(Log_Level level) { return logLevelLabel(level); }

std::string LogTargetDefault::getCurrentThreadID() {
  if (!threadIdFlag_) return {};
  return std::string(callingThreadIdText());
}

void LogTargetDefault::WriteStream(const char* text) {
  writeLine(text == nullptr ? std::string_view() : std::string_view(text));
}

void LogTargetDefault::writeLine(std::string_view text) {
  if (!stream_.is_open()) return;
  stream_.writeLine(text);
  stream_.flush();
}

bool LogTargetDefault::cleanFile() {
  if (stream_.is_open()) stream_.close();
  if (!stream_.openForTruncation(logFilePath_)) return false;
  stream_.close();
  return true;
}

bool LogTargetDefault::SegmentLogFile(bool) {
  LogNameParts parts = splitLogPath(logFilePath_);
  std::string tracePath = parts.folder;
  appendPath(tracePath, std::string(kTraceFileName));
  bool keepLogs = traceKeepsLogs(readTraceBytes(tracePath));
  long long size = 0;
  if (!getFileSize(logFilePath_, size)) return false;
  if (size < segmentationThreshold(getLogLevel())) return true;
  if (stream_.is_open()) stream_.close();
  std::string segmentPath = logFilePath_;
  appendTimeStampToFile(segmentPath);
  // Emptied only once every byte is in the segment: otherwise the content
  // stays and the next check tries again.
  if (copyLiveContentInto(segmentPath)) cleanFile();
  bool reopened = SetStreamHandle(stream_);
  if (!keepLogs) removeLogFilesExceptLastN(kRetentionDaysKept);
  return reopened;
}

bool LogTargetDefault::copyLiveContentInto(const std::string& segmentPath) {
  // A live file swapped for a hard link to another file must not have that
  // file's content copied into a segment that others can read.
  int source = openRegularForReading(logFilePath_, true);
  if (source == -1) return false;
  // Always a new file of this process's own: a name someone else took (a
  // file, a link), or a segment made within the same second, is never
  // written into. The segmentation then waits for a later check, and the
  // live file keeps its content meanwhile.
  LogFile segment;
  bool complete =
      segment.createNew(segmentPath) &&
      copyHeldData(source, segment.descriptor(), segmentCopyLimit(getLogLevel())).complete;
  close(source);
  // A copy cut short (a full volume) is not kept: the content stays in the
  // live file, and a later segment would hold it twice.
  if (segment.is_open() && !complete) removeOwnSegment(segmentPath, segment.descriptor());
  if (segment.is_open()) segment.close();
  return complete;
}

bool LogTargetDefault::removeLogFilesExceptLastN(int days) {
  LogNameParts parts = splitLogPath(logFilePath_);
  std::vector<std::string> dayTexts;
  for (int offset = 0; offset < days; ++offset) {
    std::string day;
    if (getOffSetDate(day, -offset)) dayTexts.push_back(day);
  }
  if (dayTexts.empty()) return true;
  const std::string folderPath = parts.folder.empty() ? "." : parts.folder;
  const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder == -1) return true;
  for (const std::string& name :
       chooseRetentionRemovals(parts, dayTexts, ownLogFileNames(folder, parts))) {
    removeOwnFile(folder, name);
  }
  close(folder);
  return true;
}

}  // namespace kest
