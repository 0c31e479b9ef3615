#include "kest/logging_core.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace kest {

LoggingCore* LoggingCore::getInstance() {
  // A function-local static: created once, thread-safely, on first use, and
  // destroyed at process exit.
  static LoggingCore instance;
  return &instance;
}

bool LoggingCore::registerTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  if (!target->onRegisterTarget()) return false;
  std::vector<LogTargetBase*>& list = targets_[target->getIdentifier()];
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->incrementRefCount();
  list.push_back(target);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  const auto entry = targets_.find(target->getIdentifier());
  if (entry == targets_.end()) return true;
  std::vector<LogTargetBase*>& list = entry->second;
  const auto position = std::find(list.begin(), list.end(), target);
  if (position == list.end()) return false;

  target->decrementRefCount();
  const bool result = target->getRefCount() == 0 ? target->onUnregisterTarget() : true;
  list.erase(position);
  if (list.empty()) targets_.erase(entry);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return result;
}

const LoggingCore::TargetList* LoggingCore::targetsOf(std::string_view identifier) const {
  const auto entry = targets_.find(identifier);
  return entry == targets_.end() ? nullptr : &entry->second;
}

void LoggingCore::log(const char* identifier, Log_Level level, const char* context1,
                      const char* context2, const char* context3, const char* component,
                      const char* detail1, const char* detail2, const char* format, va_list* args,
                      unsigned long long timeMs) {
  if (identifier == nullptr) return;
  logTo(targetsOf(identifier), level, context1, context2, context3, component, detail1, detail2,
        format, args, timeMs);
}

}  // namespace kest
