#include "kest/log_target_default.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kest/log_segments.h"
#include "kest/utilities.h"
#include "platform/foundation/file_manager.h"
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

// The first bytes of the trace file, or nothing when it is missing or not a
// regular file. Only read: a read-only trace file must count too.
std::string readTraceBytes(const std::string& tracePath) {
  char bytes[kTraceBytesRead] = {};
  int fd = openRegularForReading(tracePath);
  if (fd == -1) return {};
  ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

// Removes folder/relative without following a symbolic link anywhere below
// the folder: each step down is opened with O_NOFOLLOW, so a folder that is
// swapped for a link while retention runs cannot redirect the removal. A
// folder goes only when empty. Failures are ignored, as retention's are.
void removeBelowFolder(const std::string& folder, const std::string& relative) {
  int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); directory != -1 && slash != std::string::npos;
       slash = relative.find('/', start)) {
    std::string component = relative.substr(start, slash - start);
    int next =
        openat(directory, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(directory);
    directory = next;
    start = slash + 1;
  }
  if (directory == -1) return;
  std::string name = relative.substr(start);
  if (unlinkat(directory, name.c_str(), 0) != 0 && errno == EISDIR) {
    unlinkat(directory, name.c_str(), AT_REMOVEDIR);
  }
  close(directory);
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* identifier) {
  setIdentifier(identifier);
  threadIdFlag_ = linesCarryThreadIds();
}

LogTargetDefault::~LogTargetDefault() {
  if (lock_) {
    lock_->finalize();
    lock_.reset();
  }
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
  if (!lock_) {
    lock_ = std::make_unique<BinaryLock>();
    // A lock that could not be created refuses every wait: nothing is written.
    lock_->create(logFilePath_, kLockProjectId);
  }
  lastCheckTime_ = currentSeconds();
  lastRecordTime_ = lastCheckTime_;
  if (lock_->wait()) {
    SegmentLogFile(true);
    lock_->release();
  }
  attached_ = true;
  return true;
}

bool LogTargetDefault::onUnregisterTarget() {
  if (stream_.is_open()) stream_.close();
  if (lock_) {
    lock_->finalize();
    lock_.reset();
  }
  attached_ = false;
  return true;
}

bool LogTargetDefault::writeLog(Log_Level level, const char* context1, const char* context2,
                                const char* context3, const char* component, const char* detail1,
                                const char* detail2, const char* format, va_list* args,
                                unsigned long long timeMs) {
  if (level < getLogLevel()) return true;
  lastWriteFailed_ = true;
  if (!lock_ || !lock_->wait()) return true;
  // The previous record's time decides: this record stamps its own below.
  if (lastRecordTime_ - lastCheckTime_ >= kSizeCheckIntervalSeconds && SegmentLogFile(true)) {
    lastCheckTime_ = lastRecordTime_;
  }
  char formatted[kMessageBufferSize];
  const char* message = format == nullptr ? "" : format;
  if (args != nullptr && format != nullptr) {
    getLogMessage(formatted, sizeof formatted, format, args);
    formatted[sizeof formatted - 1] = '\0';  // the last byte is never written
    message = formatted;
  }
  line_.clear();
  formatLog(timeMs, level, context1, context2, context3, component, detail1, detail2, message,
            line_);
  writeLine(line_);
  lastWriteFailed_ = !stream_.good();
  lock_->release();
  return true;
}

void LogTargetDefault::formatLog(unsigned long long timeMs, Log_Level level, const char* context1,
                                 const char* context2, const char* context3, const char* component,
                                 const char* detail1, const char* detail2, const char* message,
                                 std::string& line) {
  char stamp[kTimeStampBufferSize];
  getTimeStr(timeMs, stamp);
  std::string_view text = message == nullptr ? std::string_view() : message;
  Log_Level shown = level;
  if (carriesAccessToken(text)) {
    text = kTokenNotice;
    shown = static_cast<Log_Level>(kTokenNoticeLevel);
  }
  RecordTexts texts{context1, context2, context3, component, detail1, detail2};
  appendRecordLine(line, stamp, logLevelLabel(shown), texts, getCurrentThreadID(), text,
                   separator_);
}

void LogTargetDefault::getTimeStr(unsigned long long timeMs, char* buffer) {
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
  timeStamps_.format(static_cast<std::time_t>(seconds), milliseconds, buffer);
}

std::string LogTargetDefault::getLogLevelString(Log_Level level) { return logLevelLabel(level); }

std::string LogTargetDefault::getCurrentThreadID() {
  if (!threadIdFlag_) return {};
  return std::to_string(callingThreadId());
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
  if (!keepLogs) removeLogFilesExceptLastN(kRetentionDays);
  return reopened;
}

bool LogTargetDefault::copyLiveContentInto(const std::string& segmentPath) {
  // A live file swapped for a hard link to another file must not have that
  // file's content copied into a segment that others can read.
  int source = openRegularForReading(logFilePath_, true);
  if (source == -1) return false;
  // Appending, not truncating: a second segmentation within the same second
  // gets the same name and must add to the first segment, not replace it.
  LogFile segment;
  bool complete =
      segment.openForAppend(segmentPath) &&
      copyHeldData(source, segment.descriptor(), segmentCopyLimit(getLogLevel())).complete;
  close(source);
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
  std::vector<std::string> entries = platform::foundation::enumerateFolderRecursively(parts.folder);
  for (const std::string& entry : chooseRetentionRemovals(parts, dayTexts, entries)) {
    removeBelowFolder(parts.folder, entry);
  }
  return true;
}

}  // namespace kest
