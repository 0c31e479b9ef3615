// The front end that code logs through. A logger holds only texts: it never
// formats a message or stamps a time (the targets do), and it may log before,
// during and after its targets are registered (records with no target under
// its identifier are lost).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "kest/log_level.h"
#include "kest/logging_core.h"

namespace kest {

// The fourteen logging operations, in this order. A logger is destroyed
// through its concrete type.
class AbstractLogger {
 public:
  virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void warn(const char* detail1, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void error(const char* detail1, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void fatal(const char* detail1, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void log(Log_Level level, const char* detail1, const char* detail2, const char* format,
                   ...) __attribute__((format(printf, 5, 6))) = 0;
  virtual void logit(Log_Level level, const char* detail1, const char* detail2, const char* format,
                     va_list* args) = 0;
  virtual void logTrace(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void logDebug(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void logInfo(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void logWarn(const char* component, const char* detail1, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void logError(const char* component, const char* detail1, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void logFatal(const char* component, const char* detail1, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;

 protected:
  AbstractLogger() = default;
  ~AbstractLogger() = default;
};

// Operations 0 to 6 use the logger's component and go through logit (so a
// derived logger that replaces logit sees them all); 8 to 13 take the
// component as their first argument. Each is skipped silently when its
// format (or, for 8 to 13, any given text) is null; a null detail of 3 to 6
// becomes empty.
class Logger : public AbstractLogger {
 public:
  // A null identifier leaves it empty.
  explicit Logger(const char* identifier);
  // Virtual so that a derived logger is destroyed whole even through a
  // Logger pointer; it comes after the fourteen operations in the table.
  virtual ~Logger() = default;

  // False, nothing changed, when `component` is null.
  bool setComponent(const char* component);
  const std::string& getComponent() const { return component_; }
  const std::string& getIdentifier() const { return identifier_; }

  void trace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void warn(const char* detail1, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void error(const char* detail1, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void fatal(const char* detail1, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void log(Log_Level level, const char* detail1, const char* detail2, const char* format,
           ...) override __attribute__((format(printf, 5, 6)));
  // Passes the record to the registry with the logger's identifier, texts
  // and component, time 0.
  void logit(Log_Level level, const char* detail1, const char* detail2, const char* format,
             va_list* args) override;
  void logTrace(const char* component, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void logDebug(const char* component, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void logInfo(const char* component, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void logWarn(const char* component, const char* detail1, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void logError(const char* component, const char* detail1, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void logFatal(const char* component, const char* detail1, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));

 private:
  void _sendToRegisteredTarget(Log_Level level, const char* detail1, const char* detail2,
                               const char* component, const char* format, va_list* args);

  // The registry's targets for the identifier, looked up again only after
  // registrations changed. Atomic because several threads may log through
  // one logger: any of them may refresh it, all with the same answer.
  const LoggingCore::TargetList* targets();

  LoggingCore* core_;
  std::atomic<std::uint64_t> targetsGeneration_{0};
  std::atomic<const LoggingCore::TargetList*> targets_{nullptr};
  std::string context1_;
  std::string context2_;
  std::string context3_;
  std::string component_;
  std::string identifier_;
};

}  // namespace kest
