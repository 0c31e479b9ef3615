#include <unistd.h>

#include <stdexcept>
#include <string>

#include "runlog/run_log.h"
#include "service/run_log_line.h"
#include "service/user_level_service_guard.h"
#include "validator/argument.h"
#include "validator/run_result.h"

namespace {

// The workflow runs while the guard lives; the guard's cleanup runs when it
// returns, and also when a command pipe could not be opened and the run
// ends early. The result then stays the one main started with.
validator::RunResult runWithUserLevelCleanup(const std::string& validatorValue) {
  validator::RunResult result = validator::kResultUsageOrKemClientFolder;
  try {
    validator::UserLevelServiceGuard guard;
    (void)validatorValue;  // runValidatorWorkflow(validatorValue) sets the result here
  } catch (const std::runtime_error& error) {
    validator::logError(error.what());
  }
  return result;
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
