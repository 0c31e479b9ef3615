// The abstract base of every log target: its identifier in the registry, its
// log file, its threshold with the marker files that lower it for diagnosis,
// and the count of registrations that hold it.
//
// Ownership: whoever creates a target owns it and deletes it after
// unregistering it; the registry never deletes one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "kest/log_file.h"
#include "kest/log_level.h"

namespace kest {

class LogTargetBase {
 public:
  // Defaults of setDefaultValues, marker files looked at once under the
  // default file name.
  LogTargetBase();

  // Opens the file at the log file path on `stream` for appending. True
  // when the stream is usable.
  virtual bool SetStreamHandle(LogFile& stream) = 0;
  virtual ~LogTargetBase();
  // Called by registerTarget before the target is added; false refuses it.
  virtual bool onRegisterTarget() = 0;
  // Called by unregisterTarget when the last registration goes.
  virtual bool onUnregisterTarget() = 0;
  // Writes one record. Null texts print as empty; `args` (may be null: the
  // format is then the finished message) must be left unconsumed, because
  // the same list goes to every target. timeMs 0 means "now".
  virtual bool writeLog(Log_Level level, const char* context1, const char* context2,
                        const char* context3, const char* component, const char* detail1,
                        const char* detail2, const char* format, va_list* args,
                        unsigned long long timeMs) = 0;

  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // Separator " | ", log file "KEST.log" with no path, usable, not attached,
  // count 0, then setLogLevel(kLogLevelInfo).
  void setDefaultValues();

  // Stores `level` as the threshold, then lowers it when a marker file is in
  // the default log folder: "<log file stem>.trace" gives 10;
  // "<stem>.debug" gives 20 when `level` is 21 or more; else "wex.trace"
  // gives 10; else "wex.debug" gives 20 when `level` is 21 or more. The first
  // marker found decides. A marker counts only as a regular file that the
  // console user sees there, never through a final link.
  void setLogLevel(Log_Level level);
  Log_Level getLogLevel() const { return logLevel_; }

  // False, nothing changed, when `id` is null.
  bool setIdentifier(const char* id);
  const std::string& getIdentifier() const { return identifier_; }

  // Points the target at `folder`/`fileName`. A null or empty name keeps the
  // current one; a null or empty folder means the default log folder
  // (created when missing). A given name with a folder part, or a path that
  // cannot be composed, makes the target unusable. Otherwise the file is
  // opened (re-pointing the own stream when attached, test-opened and closed
  // again when not) and the result tells whether it could be: the target
  // stays usable only then. Returns the usable flag.
  bool setLogFile(const char* fileName, const char* folder);

  void incrementRefCount();
  void decrementRefCount();
  std::int32_t getRefCount() const { return refCount_.load(std::memory_order_relaxed); }

  const std::string& getSeparator() const { return separator_; }
  const std::string& getLogFileName() const { return logFileName_; }
  const std::string& getLogFilePath() const { return logFilePath_; }
  // False after a setLogFile that failed: the target then refuses to register.
  bool isUsable() const { return usable_; }
  // True while registered with the own stream open on the log file.
  bool isAttached() const { return attached_; }

 protected:
  std::string identifier_;
  std::string separator_;
  std::string logFileName_;
  std::string logFilePath_;
  Log_Level logLevel_ = kLogLevelInfo;
  LogFile stream_;
  bool usable_ = true;
  // Set by the derived onRegisterTarget, cleared by its onUnregisterTarget.
  bool attached_ = false;
  // Changed only under refCountMutex_; atomic so that getRefCount may read it
  // without the lock.
  std::atomic<std::int32_t> refCount_{0};
  pthread_mutex_t refCountMutex_;
};

}  // namespace kest
