#include "service/user_level_service_guard.h"

#include <unistd.h>

#include <exception>

#include "runlog/run_log_lock.h"
#include "service/launch_control.h"
#include "service/run_log_line.h"

namespace validator {

namespace {

constexpr uid_t kCleanupUserId = 1;

void unloadUserLevelServiceWhenListed() {
  if (isUserLevelServiceUnloaded()) return;
  logInfo("A user level service exists.");
  if (unloadUserLevelService() != 0) {
    logInfo("Unable to delete user level service");
  } else {
    logInfo("Deleted user level service");
  }
}

}  // namespace

UserLevelServiceGuard::~UserLevelServiceGuard() {
  // As uid 1 the run could no longer remove the log lock it made; a lock
  // left behind open to all would outlive the run.
  retireRunLogLock();
  if (::setuid(kCleanupUserId) != 0) {
    logInfo("Failed to lower permissions of checking user level process.");
    return;
  }
  // A destructor must let nothing out, and the run's final line still has
  // to be written after this: a listing that cannot be run only ends the
  // cleanup.
  try {
    unloadUserLevelServiceWhenListed();
  } catch (const std::exception& error) {
    logError(error.what());
  }
}

}  // namespace validator
