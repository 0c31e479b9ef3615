// The level vocabulary of the logging library. A record carries one level; a
// target writes a record only when its level is at least the target's
// threshold.
#pragma once

#include <cstdint>

namespace kest {

// Any 32-bit value is a valid Log_Level: values outside the named ones act
// as thresholds (0 lets every record through) and print as "ALL".
enum Log_Level : std::int32_t {
  kLogLevelAll = 0,
  kLogLevelTrace = 10,
  kLogLevelDebug = 20,
  kLogLevelInfo = 30,
  kLogLevelWarn = 40,
  kLogLevelError = 50,
  kLogLevelFatal = 60,
  kLogLevelNone = 70,
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE", and "ALL" for
// any other value. The text is static.
const char* logLevelLabel(Log_Level level);

}  // namespace kest
