#include "kest/logger.h"

namespace kest {
namespace {

const char* orEmpty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

// Each operation gathers its arguments into a list and forwards it; the
// targets format from a copy, so one list serves every target.
#define KEST_FORWARD_TO_LOGIT(level, detail1, detail2) \
  do {                                                 \
    if (format == nullptr) return;                     \
    va_list args;                                      \
    va_start(args, format);                            \
    logit(level, detail1, detail2, format, &args);     \
    va_end(args);                                      \
  } while (false)

#define KEST_FORWARD_TO_TARGETS(level, component, detail1)                 \
  do {                                                                     \
    if (component == nullptr || format == nullptr) return;                 \
    va_list args;                                                          \
    va_start(args, format);                                                \
    _sendToRegisteredTarget(level, detail1, "", component, format, &args); \
    va_end(args);                                                          \
  } while (false)

Logger::Logger(const char* identifier)
    : core_(LoggingCore::getInstance()), identifier_(orEmpty(identifier)) {}

bool Logger::setComponent(const char* component) {
  if (component == nullptr) return false;
  component_ = component;
  return true;
}

void Logger::trace(const char* format, ...) { KEST_FORWARD_TO_LOGIT(kLogLevelTrace, "", ""); }

void Logger::debug(const char* format, ...) { KEST_FORWARD_TO_LOGIT(kLogLevelDebug, "", ""); }

void Logger::info(const char* format, ...) { KEST_FORWARD_TO_LOGIT(kLogLevelInfo, "", ""); }

void Logger::warn(const char* detail1, const char* format, ...) {
  KEST_FORWARD_TO_LOGIT(kLogLevelWarn, orEmpty(detail1), "");
}

void Logger::error(const char* detail1, const char* format, ...) {
  KEST_FORWARD_TO_LOGIT(kLogLevelError, orEmpty(detail1), "");
}

void Logger::fatal(const char* detail1, const char* format, ...) {
  KEST_FORWARD_TO_LOGIT(kLogLevelFatal, orEmpty(detail1), "");
}

void Logger::log(Log_Level level, const char* detail1, const char* detail2, const char* format,
                 ...) {
  KEST_FORWARD_TO_LOGIT(level, orEmpty(detail1), orEmpty(detail2));
}

void Logger::logit(Log_Level level, const char* detail1, const char* detail2, const char* format,
                   va_list* args) {
  LoggingCore::logTo(targets(), level, context1_.c_str(), context2_.c_str(), context3_.c_str(),
                     component_.c_str(), detail1, detail2, format, args, 0);
}

void Logger::logTrace(const char* component, const char* format, ...) {
  KEST_FORWARD_TO_TARGETS(kLogLevelTrace, component, "");
}

void Logger::logDebug(const char* component, const char* format, ...) {
  KEST_FORWARD_TO_TARGETS(kLogLevelDebug, component, "");
}

void Logger::logInfo(const char* component, const char* format, ...) {
  KEST_FORWARD_TO_TARGETS(kLogLevelInfo, component, "");
}

void Logger::logWarn(const char* component, const char* detail1, const char* format, ...) {
  if (detail1 == nullptr) return;
  KEST_FORWARD_TO_TARGETS(kLogLevelWarn, component, detail1);
}

void Logger::logError(const char* component, const char* detail1, const char* format, ...) {
  if (detail1 == nullptr) return;
  KEST_FORWARD_TO_TARGETS(kLogLevelError, component, detail1);
}

void Logger::logFatal(const char* component, const char* detail1, const char* format, ...) {
  if (detail1 == nullptr) return;
  KEST_FORWARD_TO_TARGETS(kLogLevelFatal, component, detail1);
}

void Logger::_sendToRegisteredTarget(Log_Level level, const char* detail1, const char* detail2,
                                     const char* component, const char* format, va_list* args) {
  LoggingCore::logTo(targets(), level, context1_.c_str(), context2_.c_str(), context3_.c_str(),
                     component, detail1, detail2, format, args, 0);
}

const LoggingCore::TargetList* Logger::targets() {
  const std::uint64_t current = core_->generation();
  if (targetsGeneration_.load(std::memory_order_acquire) != current) {
    targets_.store(core_->targetsOf(identifier_), std::memory_order_relaxed);
    targetsGeneration_.store(current, std::memory_order_release);
  }
  return targets_.load(std::memory_order_relaxed);
}

#undef KEST_FORWARD_TO_LOGIT
#undef KEST_FORWARD_TO_TARGETS

}  // namespace kest
