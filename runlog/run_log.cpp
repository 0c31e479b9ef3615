#include "runlog/run_log.h"

#include <cstring>

#include "runlog/logging_service.h"
#include "runlog/zun_facade.h"

ZUNLoggingService* runLogService = nullptr;

namespace {

constexpr std::size_t kRunLogPathBufferSize = 1024;

void appendBounded(char (&buffer)[kRunLogPathBufferSize], const char* text) {
  std::strncat(buffer, text, sizeof buffer - std::strlen(buffer) - 1);
}

}  // namespace

void openRunLog() {
  // A second open would overwrite the handle and strand a reference, so
  // the service could never be closed.
  if (runLogService != nullptr) return;
  char path[kRunLogPathBufferSize] = "";
  appendBounded(path, kRunLogFolder);
  appendBounded(path, "/");
  appendBounded(path, kRunLogFileName);
  ZUNFileLogger* fileLogger = ZUNCreateFileLogger(path);
  runLogService = ZUNGetLoggingService(nullptr);
  if (runLogService != nullptr) ZUNAttachLogger(runLogService, fileLogger);
  ZUNRelease(fileLogger);
}

void closeRunLog() {
  if (runLogService == nullptr) return;
  ZUNRelease(runLogService);
  runLogService = nullptr;
}
