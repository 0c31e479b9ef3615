#include "runlog/run_log_lock.h"

#include "runlog/logging_service.h"
#include "runlog/run_log.h"

void retireRunLogLock() {
  if (runLogService != nullptr) runLogService->retireFileLock();
}
