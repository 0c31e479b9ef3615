#include "kest/log_level.h"

namespace kest {

const char* logLevelLabel(Log_Level level) {
  switch (level) {
    case kLogLevelTrace:
      return "TRACE";
    case kLogLevelDebug:
      return "DEBUG";
    case kLogLevelInfo:
      return "INFO";
    case kLogLevelWarn:
      return "WARN";
    case kLogLevelError:
      return "ERROR";
    case kLogLevelFatal:
      return "FATAL";
    case kLogLevelNone:
      return "NONE";
    default:
      return "ALL";
  }
}

}  // namespace kest
