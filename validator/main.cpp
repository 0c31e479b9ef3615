#include <unistd.h>

#include <string>

#include "runlog/run_log.h"
#include "service/run_log_line.h"
#include "service/user_level_service_guard.h"
#include "validator/argument.h"
#include "validator/service_environment.h"
#include "vocabulary/run_result.h"

namespace {

// The guard's cleanup runs when the workflow has returned, whatever it
// returned, and before the final line.
validator::RunResult runWithUserLevelCleanup(const std::string& validatorValue) {
  validator::UserLevelServiceGuard guard;
  return validator::runValidatorWorkflowCatchingPipeError(validatorValue);
}

}  // namespace

int main(int argc, char** argv) {
  openRunLog();
  validator::logInfo(std::to_string(::getuid()));
  validator::logInfo(std::to_string(::geteuid()));
  validator::RunResult result = validator::kResultUsageOrKemClientFolder;
  if (argc == 2) {
    // An argument too short to hold a value is a usage error like a wrong
    // count, and the workflow does not run for it.
    if (const auto value = validator::extractValidatorValue(argv[1])) {
      validator::logInfo("KEM validator launched with proper arguments");
      result = runWithUserLevelCleanup(*value);
    }
  }
  validator::logError("Global Error Code:" + std::to_string(result));
  closeRunLog();
  return result;
}
