#include "kest/log_target_base.h"

#include "kest/utilities.h"

namespace kest {
namespace {

constexpr const char* kDefaultSeparator = " | ";
constexpr const char* kDefaultLogFileName = "KEST.log";
constexpr const char* kSharedTraceMarker = "wex.trace";
constexpr const char* kSharedDebugMarker = "wex.debug";
// A debug marker lowers only thresholds above the debug level.
constexpr std::int32_t kDebugMarkerAppliesFrom = 21;

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

LogTargetBase::LogTargetBase() {
  // The mutex is set up once here, not in setDefaultValues: resetting the
  // values must not re-initialise a mutex that may be in use.
  pthread_mutex_init(&refCountMutex_, nullptr);
  setDefaultValues();
}

LogTargetBase::~LogTargetBase() {
  refCount_.store(0);
  pthread_mutex_destroy(&refCountMutex_);
}

void LogTargetBase::setDefaultValues() {
  separator_ = kDefaultSeparator;
  logFileName_ = kDefaultLogFileName;
  logFilePath_.clear();
  usable_ = true;
  setLogLevel(kLogLevelInfo);
  refCount_.store(0);
  attached_ = false;
}

void LogTargetBase::setLogLevel(Log_Level level) {
  logLevel_ = level;
  const bool debugMarkerApplies = level >= kDebugMarkerAppliesFrom;

  std::string marker;
  if (!getTempPath(marker)) return;
  std::string markerName = logFileName_;
  if (!changeFileExtension(markerName, "trace") || !appendPath(marker, markerName)) return;
  if (markerFileAtPath(marker)) {
    logLevel_ = kLogLevelTrace;
    return;
  }
  if (changeFileExtension(marker, "debug") && markerFileAtPath(marker)) {
    if (debugMarkerApplies) logLevel_ = kLogLevelDebug;
    return;
  }
  if (!removeLastPathComponent(marker) || !appendPath(marker, kSharedTraceMarker)) return;
  if (markerFileAtPath(marker)) {
    logLevel_ = kLogLevelTrace;
    return;
  }
  if (!removeLastPathComponent(marker) || !appendPath(marker, kSharedDebugMarker)) return;
  if (markerFileAtPath(marker) && debugMarkerApplies) logLevel_ = kLogLevelDebug;
}

bool LogTargetBase::setIdentifier(const char* id) {
  if (id == nullptr) return false;
  identifier_ = id;
  return true;
}

bool LogTargetBase::setLogFile(const char* fileName, const char* folder) {
  const bool nameGiven = !isEmpty(fileName);
  const std::string name = nameGiven ? std::string(fileName) : logFileName_;

  if (!isEmpty(folder)) {
    logFilePath_ = folder;
  } else {
    // getTempPath makes the folder, safely; a second try by path here could
    // follow a link planted in the meantime.
    getTempPath(logFilePath_);
  }

  if (nameGiven && !isFileName(name)) {
    usable_ = false;
    return false;
  }
  if (!appendPath(logFilePath_, name)) {
    usable_ = false;
    return false;
  }
  getFilePathBaseName(logFilePath_, logFileName_);

  if (attached_) {
    usable_ = SetStreamHandle(stream_);
  } else {
    LogFile probe;
    usable_ = SetStreamHandle(probe);
    if (probe.is_open()) probe.close();
  }
  return usable_;
}

void LogTargetBase::incrementRefCount() {
  pthread_mutex_lock(&refCountMutex_);
  refCount_.store(refCount_.load() + 1);
  pthread_mutex_unlock(&refCountMutex_);
}

void LogTargetBase::decrementRefCount() {
  pthread_mutex_lock(&refCountMutex_);
  refCount_.store(refCount_.load() - 1);
  pthread_mutex_unlock(&refCountMutex_);
}

}  // namespace kest
