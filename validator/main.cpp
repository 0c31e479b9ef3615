#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "runlog/run_log.h"
#include "service/run_log_line.h"
#include "service/user_level_service_guard.h"
#include "validator/argument.h"
#include "validator/dry_run.h"
#include "validator/service_environment.h"
#include "validator_version.h"
#include "vocabulary/run_result.h"

namespace {

constexpr char kUsageLine[] = "usage: kem-validator -validator=<value>\n";
constexpr char kDryRunUsageLine[] = "usage: kem-validator --dry-run -validator=<value>\n";
constexpr char kHelpText[] =
    "Checks the VESK service (its program and signature, its launchd property list\n"
    "and whether launchd has it loaded), repairs at most one thing from the custom\n"
    "hook package, records the outcome for the KEM client and exits with the run\n"
    "result. Runs as root; every step goes to the run log ";
constexpr char kHelpTextAfterRunLog[] =
    ".\n"
    "\n"
    "  --dry-run  look only: print what the run would find, log, change and\n"
    "             record, and change nothing (no run log, no record, no\n"
    "             repair, no launchctl call but list). Exit status: the run\n"
    "             result the run would end with if every change it tries\n"
    "             succeeded (0 in order, 1 a load, 20-22 a repair; 11 and 15\n"
    "             when the facts alone fail it; 19 usage)\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

// The guard's cleanup runs when the workflow has returned, whatever it
// returned, and before the final line.
validator::RunResult runWithUserLevelCleanup(const std::string& validatorValue) {
  validator::UserLevelServiceGuard guard;
  return validator::runValidatorWorkflowCatchingPipeError(validatorValue);
}

// --help and --version are shorter than the prefix, so no argument the
// client gives means one of them. Neither is a run: no run log, no record.
bool answeredConvention(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string_view argument = argv[1];
  if (argument == "--help") {
    std::fputs(kUsageLine, stdout);
    std::fputs(kDryRunUsageLine, stdout);
    std::fputs(kHelpText, stdout);
    std::fputs(kRunLogPath, stdout);
    std::fputs(kHelpTextAfterRunLog, stdout);
    return true;
  }
  if (argument == "--version") {
    std::printf("kem-validator %s\n", validator::kProjectVersion);
    return true;
  }
  return false;
}

// A dry run opens no run log: it writes nowhere but standard output.
std::optional<validator::RunResult> answeredDryRun(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != validator::kDryRunOption) return std::nullopt;
  if (argc == 3) {
    if (const auto value = validator::extractValidatorValue(argv[2])) {
      return validator::runDryRun(*value);
    }
  }
  std::fputs(kDryRunUsageLine, stderr);
  return validator::kResultUsageOrKemClientFolder;
}

}  // namespace

int main(int argc, char** argv) {
  if (answeredConvention(argc, argv)) return 0;
  if (const auto dryRunResult = answeredDryRun(argc, argv)) return *dryRunResult;
  openRunLog();
  validator::logInfo(std::to_string(::getuid()));
  validator::logInfo(std::to_string(::geteuid()));
  validator::RunResult result = validator::kResultUsageOrKemClientFolder;
  bool properArgument = false;
  if (argc == 2) {
    // An argument too short to hold a value is a usage error like a wrong
    // count, and the workflow does not run for it.
    if (const auto value = validator::extractValidatorValue(argv[1])) {
      properArgument = true;
      validator::logInfo("KEM validator launched with proper arguments");
      result = runWithUserLevelCleanup(*value);
    }
  }
  validator::logError("Global Error Code:" + std::to_string(result));
  closeRunLog();
  if (!properArgument) std::fputs(kUsageLine, stderr);
  return result;
}
