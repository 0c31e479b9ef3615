// The file log target: turns each record into one text line and appends it to
// a log file that several processes may share. Every line, size check and
// segmentation runs under one inter-process lock keyed by the file's path.
//
// Ownership: the creator owns the target and deletes it after unregistering
// it; the target owns its lock and its open file.
//
// The log file is never reached through a symbolic link: the live file, the
// segment and the truncation are opened without following a final link, only
// regular files without a second name (hard link) are used, and the mode of a
// new file is set on its descriptor. A file that is refused counts as one
// that cannot be opened.
#pragma once

#include <chrono>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kest/binary_lock.h"
#include "kest/log_file.h"
#include "kest/log_level.h"
#include "kest/log_target_base.h"
#include "kest/record_line.h"

namespace kest {

// The line written, at level label "WARN", before the first line of a
// registration that is written without the lock, by the reason why.
inline constexpr std::string_view kLockHeldNotice =
    "Log lock held by another process past this writer's wait budget: lines are appended "
    "without it";
inline constexpr std::string_view kLockGoneNotice =
    "Log lock's semaphore set was removed and none could be had: lines are appended without it";
inline constexpr std::string_view kLockUnusableNotice =
    "Log lock's semaphore set cannot be used: lines are appended without it";

class LogTargetDefault : public LogTargetBase {
 public:
  // Defaults and marker files as every target has them, the given identifier,
  // no lock yet.
  explicit LogTargetDefault(const char* identifier);
  // Finalizes and deletes the lock, closes the file.
  ~LogTargetDefault() override;

  LogTargetDefault(const LogTargetDefault&) = delete;
  LogTargetDefault& operator=(const LogTargetDefault&) = delete;

  // Opens the log file on `stream` for appending, creating it with mode 0666
  // whatever the umask. True when the stream is usable.
  bool SetStreamHandle(LogFile& stream) override;

  // The log file path becomes the default log folder joined with fileName.
  // False, with the path unchanged, when that folder cannot be determined.
  bool SetStreamPath(const char* fileName);

  // Bounds the time this target ever waits for its lock, over its whole life
  // (registrations included), instead of waiting as long as it is held. A
  // line whose lock is not had in time (held past the budget, its set
  // removed or unusable) is then written without it, as one append, after a
  // line saying why (once per reason); only the size check is skipped.
  // Call before registering.
  void setLockWaitBudget(std::chrono::milliseconds total);
  // Lowers the lock's user count now (removing the set when this was its
  // last user), for a process about to give up the right to remove the set
  // it made; later lines use the set while it stays, uncounted, and are
  // written without it once it is gone.
  bool retireLock();

  // Opens the own file, creates the lock, runs the first size check under it.
  // False when the target is unusable or its file cannot be opened.
  bool onRegisterTarget() override;
  // Closes the file and drops the lock. Always true.
  bool onUnregisterTarget() override;

  // Writes one record under the lock; records under the threshold, records
  // while not registered, and refused locks are dropped. Always true.
  bool writeLog(Log_Level level, const char* context1, const char* context2, const char* context3,
                const char* component, const char* detail1, const char* detail2, const char* format,
                va_list* args, unsigned long long timeMs) override;

  // Appends the record line, without its line end, to `line`. A message that
  // carries an access or device token is replaced, at level label "WARN".
  void formatLog(unsigned long long timeMs, Log_Level level, const char* context1,
                 const char* context2, const char* context3, const char* component,
                 const char* detail1, const char* detail2, const char* message, std::string& line);
  // Writes the time stamp of timeMs (0: now) into a buffer of
  // kTimeStampBufferSize bytes; the record's second becomes the last record
  // time.
  void getTimeStr(unsigned long long timeMs, char* buffer);
  std::string getLogLevelString(Log_Level level);
  // The calling thread's kernel id in decimal; empty when lines carry none.
  std::string getCurrentThreadID();
  // Writes text and a line end to the own file in one write; nothing when the
  // file is not open or has failed.
  void WriteStream(const char* text);
  // Empties the log file (the own file is left closed). False when it could
  // not be opened for truncation.
  bool cleanFile();

  // When the live file has reached the size for the target's threshold, moves
  // what it really holds (no holes, at most segmentCopyLimit bytes) into a
  // time-stamped segment, a file it creates (when the name is taken, or the
  // copy is cut short, nothing moves and a later check tries again), empties
  // and reopens it, then applies retention unless the folder's "wex.trace",
  // the effective user's or root's, reads "keeplogs". False when the size
  // could not be read or the reopening failed. The flag has no effect. Runs
  // only under the lock.
  bool SegmentLogFile(bool);
  // Keeps `days` days of this log: deletes its own files in its folder
  // (regular files of the effective user's with a segment's exact name) but
  // the newest segments of today and the days before, `days` days in all
  // (chooseRetentionRemovals, filesKeptOver); the live file always stays. Reads the folder's
  // entries once, holding only those. The result means nothing.
  bool removeLogFilesExceptLastN(int days);

  // Record-time seconds of the last completed size check and of the last
  // record formatted (both the clock's at registration).
  long long getLastCheckTime() const { return lastCheckTime_; }
  long long getLastRecordTime() const { return lastRecordTime_; }
  // True when the last record that passed the level filter was dropped: not
  // registered, lock refused, or the write to the file failed.
  bool lastWriteFailed() const { return lastWriteFailed_; }

 private:
  bool copyLiveContentInto(const std::string& segmentPath);
  // formatLog's work, into the target's own kind of buffer.
  void buildLine(RecordLineBuffer& line, unsigned long long timeMs, Log_Level level,
                 const RecordTexts& texts, std::string_view message);
  // getTimeStr's work; returns the stamp's length.
  std::size_t stampTime(unsigned long long timeMs, char* buffer);
  void writeLine(std::string_view text);
  void createLock();
  void dropLock();
  LockWait takeLock();
  LockWait takeRenewedLock();
  std::string_view unlockedNotice(LockWait reason);

  std::unique_ptr<BinaryLock> lock_;
  std::optional<WaitBudget> lockBudget_;
  bool retired_ = false;
  unsigned noticedReasons_ = 0;
  bool threadIdFlag_ = true;
  long long lastCheckTime_ = 0;
  long long lastRecordTime_ = 0;
  bool lastWriteFailed_ = false;
  // The threads of one process that write through this target: the
  // semaphore orders them only while it is had, and a record written without
  // it still uses the buffers below and the budget.
  std::mutex writeMutex_;
  // Per-record work kept off the heap and off the clock conversion: used only
  // under writeMutex_. The line before the formatter, whose cached text is
  // long but seldom read past its first bytes: what every record touches
  // stays together.
  RecordLineBuffer line_;
  TimeStampFormatter timeStamps_;
};

}  // namespace kest
