// The run log's logging service and the reference-counted objects behind the
// facade (ZUNRefObject, ZUNLoggingService, ZUNFileLogger, ...), and how long
// a process waits for its log file's lock. A new object holds one reference,
// owned by whoever created it; the last release deletes it. Objects are only
// ever deleted through release().
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runlog/reference_count_lock.h"

namespace kest {
class LogTargetDefault;
class Logger;
}  // namespace kest

// The most a process ever waits for its log file's lock, over its whole run:
// the lock is open to every local user, and none of them may hold up a run.
// Every logging service's file target gets it at its first attach.
inline constexpr std::chrono::milliseconds kZUNLockWaitBudget{1000};

// Four characters as one number, the first in the most significant byte.
constexpr std::uint32_t ZUNTypeCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

class ZUNRefObject {
 public:
  ZUNRefObject();
  ZUNRefObject(const ZUNRefObject&) = delete;
  ZUNRefObject& operator=(const ZUNRefObject&) = delete;

  // Adds one reference; returns this object.
  virtual ZUNRefObject* retain();
  // Drops one reference; the last one deletes the object.
  virtual void release();
  virtual std::uint32_t typeCode() const = 0;

  std::int32_t referenceCount() const { return referenceCount_; }

 protected:
  virtual ~ZUNRefObject();

 private:
  std::int32_t referenceCount_ = 0;
  ZUNLock referenceLock_;
};

// Base of services.
class ZUNService : public ZUNRefObject {
 protected:
  ~ZUNService() override = default;
};

// Base of the loggers a logging service can be attached to.
class ZUNLogger : public ZUNRefObject {
 public:
  virtual void writeMessage(const char* format, va_list args) = 0;
  // The log file this logger stands for.
  virtual std::string getPath() const = 0;

 protected:
  ~ZUNLogger() override = default;
};

// Stands for a log file; the logging library writes that file through the
// service it is attached to, so this logger writes nothing itself.
class ZUNFileLogger : public ZUNLogger {
 public:
  static constexpr std::uint32_t kTypeCode = ZUNTypeCode("FLog");

  explicit ZUNFileLogger(std::string path) : path_(std::move(path)) {}
  std::uint32_t typeCode() const override { return kTypeCode; }
  void writeMessage(const char* format, va_list args) override;
  std::string getPath() const override { return path_; }

 protected:
  ~ZUNFileLogger() override = default;

 private:
  std::string path_;
};

// A named logging service. Its first attach creates the library's file
// target and logger it owns; it holds one reference on every attached
// logger. It stands in the service registry from its creation to its
// destruction.
class ZUNLoggingService : public ZUNService {
 public:
  static constexpr std::uint32_t kTypeCode = ZUNTypeCode("Log ");

  explicit ZUNLoggingService(std::string name);
  std::uint32_t typeCode() const override { return kTypeCode; }

  // Points the service's file target at the logger's file (creating target
  // and library logger at the first attach) and registers the target.
  void attachLogger(ZUNLogger* logger);
  // Formats the message (at most 2047 characters) and passes it to the
  // library logger through "%s". Dropped while never attached.
  void logMessage(const char* component, int level, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  // Retires the file target's inter-process lock (see
  // kest::LogTargetDefault::retireLock); nothing while never attached.
  void retireFileLock();

  const std::string& name() const { return name_; }
  // Null until the first attach. Owned by the service.
  const kest::LogTargetDefault* fileTarget() const { return fileTarget_.get(); }
  const std::vector<ZUNLogger*>& attachedLoggers() const { return attachedLoggers_; }

 protected:
  // Releases the attached loggers, leaves the registry, and unregisters and
  // deletes the file target (closing its file and detaching from its
  // inter-process lock) and the library logger.
  ~ZUNLoggingService() override;

 private:
  std::unique_ptr<kest::LogTargetDefault> fileTarget_;
  std::unique_ptr<kest::Logger> libraryLogger_;
  std::string name_;
  std::vector<ZUNLogger*> attachedLoggers_;
};
