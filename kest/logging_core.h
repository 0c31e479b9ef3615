// The process-wide registry that routes records to log targets by
// identifier. It does not own the targets. Beyond its thread-safe creation
// it takes no lock: registration changes must not run concurrently with
// each other or with log().
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kest/log_level.h"
#include "kest/log_target_base.h"

namespace kest {

class LoggingCore {
 public:
  // The one registry of the process, created on first use; never null.
  static LoggingCore* getInstance();

  // Adds `target` at the end of its identifier's list after its
  // onRegisterTarget agreed. A target already in the list is asked again
  // but not counted twice. False for null or when the target refuses.
  bool registerTarget(LogTargetBase* target);

  // Removes `target` from its identifier's list; onUnregisterTarget runs
  // when its count drops to 0 and gives the result. True, nothing done, when
  // the identifier is not registered; false for null or a target not in its
  // identifier's list. The target is not deleted.
  bool unregisterTarget(LogTargetBase* target);

  // Hands the record to every target of `identifier`, in registration order;
  // their results are ignored. A null identifier or one without targets
  // drops it.
  void log(const char* identifier, Log_Level level, const char* context1, const char* context2,
           const char* context3, const char* component, const char* detail1, const char* detail2,
           const char* format, va_list* args, unsigned long long timeMs);

  // A caller that logs often under one identifier keeps its list of targets
  // (null: none) instead of looking it up per record; the list stays valid
  // as long as generation() is what it was when the list was looked up.
  using TargetList = std::vector<LogTargetBase*>;
  const TargetList* targetsOf(std::string_view identifier) const;
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // log() to a list from targetsOf; null drops the record. Inline: one call
  // less between a logger and its targets on every record.
  static void logTo(const TargetList* targets, Log_Level level, const char* context1,
                    const char* context2, const char* context3, const char* component,
                    const char* detail1, const char* detail2, const char* format, va_list* args,
                    unsigned long long timeMs) {
    if (targets == nullptr) return;
    for (LogTargetBase* target : *targets) {
      target->writeLog(level, context1, context2, context3, component, detail1, detail2, format,
                       args, timeMs);
    }
  }

  LoggingCore(const LoggingCore&) = delete;
  LoggingCore& operator=(const LoggingCore&) = delete;

 private:
  LoggingCore() = default;

  // Transparent, so a record's identifier is looked up without a string.
  std::map<std::string, TargetList, std::less<>> targets_;
  // Changes with every registration and unregistration; never 0.
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace kest
