#include "runlog/logging_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kest/log_target_default.h"
#include "kest/logger.h"
#include "kest/logging_core.h"
#include "runlog/service_registry.h"

ZUNRefObject::ZUNRefObject() { retain(); }

ZUNRefObject::~ZUNRefObject() = default;

ZUNRefObject* ZUNRefObject::retain() {
  referenceLock_.lock();
  if (referenceLock_.isLocked()) ++referenceCount_;
  referenceLock_.unlock();
  return this;
}

void ZUNRefObject::release() {
  referenceLock_.lock();
  if (!referenceLock_.isLocked()) return;
  if (referenceCount_-- == 1) {
    // The lock is still held: its destructor unlocks it.
    delete this;
    return;
  }
  referenceLock_.unlock();
}

void ZUNFileLogger::writeMessage(const char* /*format*/, va_list /*args*/) {}

namespace {

constexpr std::size_t kMessageBufferSize = 2048;
constexpr std::string_view kLibraryLogFileName = "kestlib.log";

struct SplitPath {
  std::string folder;
  std::string fileName;
};

// At the last "/": a path without one has neither folder nor name, and one
// whose only "/" comes first has no folder.
SplitPath splitAtLastSeparator(const std::string& path) {
  const auto separator = path.rfind('/');
  if (separator == std::string::npos) return {};
  return {path.substr(0, separator), path.substr(separator + 1)};
}

// What keeps a log file from being opened, as far as the path tells it.
std::string whyUnopenable(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return std::strerror(errno);
  if (S_ISLNK(status.st_mode)) return "a symbolic link is in its place";
  if (S_ISDIR(status.st_mode)) return "a folder is in its place";
  if (!S_ISREG(status.st_mode)) return "something other than a regular file is in its place";
  if (status.st_nlink != 1) return "the file has another name (a hard link)";
  return "it cannot be opened for writing";
}

// Said once, on standard error, when the log file is refused: the run goes
// on as it would, but nothing else would tell that its lines are not kept.
void sayLogFileUnopenable(const std::string& path) {
  std::fprintf(stderr, "Log file %s cannot be opened (%s): its lines are not written.\n",
               path.c_str(), whyUnopenable(path).c_str());
}

}  // namespace

ZUNLoggingService::ZUNLoggingService(std::string name) : name_(std::move(name)) {}

ZUNLoggingService::~ZUNLoggingService() {
  for (ZUNLogger* logger : attachedLoggers_) logger->release();
  attachedLoggers_.clear();
  auto& registry = ZUNServiceRegistry();
  const auto entry = registry.find(name_);
  if (entry != registry.end() && entry->second == this) registry.erase(entry);
  if (fileTarget_ != nullptr) {
    // Every line was flushed when it was written, so nothing is lost here;
    // unregistering closes the file and detaches from the file's lock,
    // which goes away with its last user.
    kest::LoggingCore::getInstance()->unregisterTarget(fileTarget_.get());
    fileTarget_.reset();
  }
  libraryLogger_.reset();
}

void ZUNLoggingService::attachLogger(ZUNLogger* logger) {
  if (logger != nullptr) {
    logger->retain();
    attachedLoggers_.push_back(logger);
  }
  const SplitPath split = splitAtLastSeparator(logger != nullptr ? logger->getPath() : "");
  const char* identifier = split.fileName == kLibraryLogFileName ? "KESTLIB" : "ZUN";
  if (fileTarget_ == nullptr) {
    fileTarget_ = std::make_unique<kest::LogTargetDefault>(identifier);
    fileTarget_->setLockWaitBudget(kZUNLockWaitBudget);
  }
  fileTarget_->setLogFile(split.fileName.c_str(), split.folder.c_str());
  fileTarget_->setLogLevel(static_cast<kest::Log_Level>(0));
  if (!kest::LoggingCore::getInstance()->registerTarget(fileTarget_.get())) {
    sayLogFileUnopenable(fileTarget_->getLogFilePath());
  }
  if (libraryLogger_ == nullptr) libraryLogger_ = std::make_unique<kest::Logger>(identifier);
}

void ZUNLoggingService::retireFileLock() {
  if (fileTarget_ != nullptr) fileTarget_->retireLock();
}

void ZUNLoggingService::logMessage(const char* component, int level, const char* format,
                                   va_list args) {
  if (libraryLogger_ == nullptr || format == nullptr) return;
  libraryLogger_->setComponent(component != nullptr ? component : "");
  char message[kMessageBufferSize] = {};
  std::vsnprintf(message, sizeof message, format, args);
  switch (level) {
    case 1:
    case 2:
      libraryLogger_->error("", "%s", message);
      break;
    case 3:
      libraryLogger_->warn("", "%s", message);
      break;
    case 5:
      libraryLogger_->debug("%s", message);
      break;
    default:
      libraryLogger_->info("%s", message);
      break;
  }
}
