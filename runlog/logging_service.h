// The reference-counted objects behind the run-log facade. A new object
// holds one reference, owned by whoever created it; the last release
// deletes it. Objects are only ever deleted through release().
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runlog/zun_lock.h"

namespace kest {
class LogTargetDefault;
class Logger;
}  // namespace kest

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
class _ZUNService : public ZUNRefObject {
 protected:
  ~_ZUNService() override = default;
};

// Base of the loggers a logging service can be attached to.
class _ZUNLogger : public ZUNRefObject {
 public:
  virtual void writeMessage(const char* format, va_list args) = 0;
  // The log file this logger stands for.
  virtual std::string getPath() const = 0;

 protected:
  ~_ZUNLogger() override = default;
};

// Stands for a log file; the logging library writes that file through the
// service it is attached to, so this logger writes nothing itself.
class _ZUNFileLogger : public _ZUNLogger {
 public:
  static constexpr std::uint32_t kTypeCode = ZUNTypeCode("FLog");

  explicit _ZUNFileLogger(std::string path) : path_(std::move(path)) {}
  std::uint32_t typeCode() const override { return kTypeCode; }
  void writeMessage(const char* format, va_list args) override;
  std::string getPath() const override { return path_; }

 protected:
  ~_ZUNFileLogger() override = default;

 private:
  std::string path_;
};

// A named logging service. Its first attach creates the library's file
// target and logger it owns; it holds one reference on every attached
// logger. It stands in the service registry from its creation to its
// destruction.
class _ZUNLoggingService : public _ZUNService {
 public:
  static constexpr std::uint32_t kTypeCode = ZUNTypeCode("Log ");

  explicit _ZUNLoggingService(std::string name);
  std::uint32_t typeCode() const override { return kTypeCode; }

  // Points the service's file target at the logger's file (creating target
  // and library logger at the first attach) and registers the target.
  void attachLogger(_ZUNLogger* logger);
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
  const std::vector<_ZUNLogger*>& attachedLoggers() const { return attachedLoggers_; }

 protected:
  // Releases the attached loggers, leaves the registry, and unregisters and
  // deletes the file target (closing its file and detaching from its
  // inter-process lock) and the library logger.
  ~_ZUNLoggingService() override;

 private:
  std::unique_ptr<kest::LogTargetDefault> fileTarget_;
  std::unique_ptr<kest::Logger> libraryLogger_;
  std::string name_;
  std::vector<_ZUNLogger*> attachedLoggers_;
};
