#include "validator/service_environment.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/copyfile/quarantine.h"
#include "service/codesign/code_signature.h"
#include "service/hook_package.h"
#include "service/install_locations.h"
#include "service/launch_control.h"
#include "service/permissions.h"
#include "service/restart_marker.h"
#include "service/run_log_line.h"
#include "service/stale_temporaries.h"
#include "service/trusted_folders.h"
#include "validator/dry_run.h"
#include "validator/run_results.h"
#include "vocabulary/constants.h"

namespace validator {

namespace {

// launchd wants its daemons' plists at least rwxr-xr-x.
constexpr mode_t kPlistOwnerBits = 0700;
constexpr mode_t kPlistGroupBits = 0050;
constexpr mode_t kPlistOtherBits = 0005;

// The installed plist's status, the entry itself, in LaunchDaemons reached
// without following a link; false when there is none.
bool installedPlistStatus(struct stat& status) {
  const FolderChainLook folder = lookAtFolderChain(kLaunchDaemonsFolder);
  return folder.folder.valid() &&
         ::fstatat(folder.folder.get(), kServicePlistFileName, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

RunResult runValidatorWorkflow(const std::string& validatorValue) {
  ServiceEnvironment environment;
  return runValidatorWorkflow(validatorValue, environment);
}

RunResult runValidatorWorkflowCatchingPipeError(const std::string& validatorValue) {
  ServiceEnvironment environment;
  return runValidatorWorkflowCatchingPipeError(validatorValue, environment);
}

RunResult runDryRun(const std::string& validatorValue) {
  ServiceEnvironment environment;
  const DryRunReport report = dryRunWorkflow(validatorValue, environment);
  std::fputs(formatDryRunReport(report).c_str(), stdout);
  return report.result;
}

bool ServiceEnvironment::serviceExecutableExists() { return validator::serviceExecutableExists(); }

bool ServiceEnvironment::serviceFoldersNeedTakingBack() {
  const FolderChainLook look =
      lookAtFolderChain(getKemClientFolderPath(), getTarvoSupportFolderPath());
  // A folder above the product's that others may change is refused where
  // it is needed; taking back is only for the product's own.
  return look.canTakeBack || look.answer == FolderAnswer::kOthersMayChange;
}

bool ServiceEnvironment::takeBackServiceFolders() {
  const TakeBackOutcome outcome = validator::takeBackServiceFolders();
  return outcome == TakeBackOutcome::kTakenBack || outcome == TakeBackOutcome::kNothingToTakeBack;
}

bool ServiceEnvironment::staleTemporariesPresent() { return serviceStaleTemporariesPresent(); }

void ServiceEnvironment::removeStaleTemporaries() { (void)removeServiceStaleTemporaries(); }

bool ServiceEnvironment::serviceExecutableInOrder() {
  // Another's file renamed over the program in a folder they may write
  // would be what launchd runs: only a program in a trusted folder counts.
  const FolderChainLook folder = lookAtFolderChain(getKemClientFolderPath());
  if (!folder.trusted()) return false;
  const OpenedFile program =
      openRootsFileAt(folder.folder.get(), nameOfPath(getServiceExecutablePath()));
  return program.answer == FileAnswer::kRootsAlone &&
         !platform::descriptorIsQuarantined(program.fd.get());
}

bool ServiceEnvironment::serviceExecutableSigned() {
  return validateCodeSignature(getServiceExecutablePath(), "", {});
}

int ServiceEnvironment::checkCustomHookPackage() {
  const HookLook look =
      lookAtCustomHookPackage(getCustomHookPlistPath(), getCustomHookServicePath());
  if (const std::string line = hookLookLine(look); !line.empty()) logError(line);
  return hookCheckOf(look.answer);
}

bool ServiceEnvironment::isServiceUnloaded() { return validator::isServiceUnloaded(); }

RunResult ServiceEnvironment::loadService() { return validator::loadService(); }

RunResult ServiceEnvironment::unloadService() { return validator::unloadService(); }
RunResult ServiceEnvironment::kickstartService() { return validator::kickstartService(); }
bool ServiceEnvironment::restartPending() { return validator::restartPending(); }
bool ServiceEnvironment::markRestartPending() { return validator::markRestartPending(); }
void ServiceEnvironment::clearRestartPending() { validator::clearRestartPending(); }

bool ServiceEnvironment::kemClientFolderExists() { return kemClientFolderPresent(); }

RunResult ServiceEnvironment::createKemClientFolder() {
  return runResultOf(Repair::kCreateKemClientFolder, makeServiceFolders());
}

int ServiceEnvironment::plistDiffersFromHook() {
  const FolderChainLook folder = lookAtFolderChain(kLaunchDaemonsFolder);
  if (!folder.folder.valid()) return 1;
  const TrustedFile hook = openTrustedFile(getCustomHookPlistPath());
  return plistDiffersFromHookAt(folder.folder.get(), kServicePlistFileName,
                                hook.usable() ? hook.file.fd.get() : -1);
}

RunResult ServiceEnvironment::replacePlistFromHook() {
  return runResultOf(Repair::kReplacePlist,
                     copyFileToPath(getServicePlistPath(), getCustomHookPlistPath()));
}

bool ServiceEnvironment::plistLacksRequiredPermissions() {
  struct stat status {};
  const bool found = installedPlistStatus(status);
  logInfo("Checking permissions of the file at path " + getServicePlistPath());
  return found &&
         lacksPermissionBits(status.st_mode, kPlistOwnerBits, kPlistGroupBits, kPlistOtherBits);
}

bool ServiceEnvironment::plistWritableByGroupOrOthers() {
  struct stat status {};
  return installedPlistStatus(status) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

RunResult ServiceEnvironment::restorePlistPermissions() {
  const FolderChainLook folder = lookAtFolderChain(kLaunchDaemonsFolder);
  if (!folder.trusted()) logUntrustedFolder(folder);
  const RepairOutcome outcome =
      !folder.trusted() ? RepairOutcome::kFolderNotTrusted
      : setFilePermissionsAt(folder.folder.get(), kServicePlistFileName, kInstalledPlistMode) == 0
          ? RepairOutcome::kDone
          : RepairOutcome::kWriteFailed;
  return runResultOf(Repair::kRestorePlistPermissions, outcome);
}

RunResult ServiceEnvironment::reinstallFromCustomHook() {
  return runResultOf(Repair::kReinstall, validator::reinstallFromCustomHook());
}

void ServiceEnvironment::writeAnalyticsRecord(const ValidatorAnalytics& analytics) {
  validator::writeAnalyticsRecord(analytics);
}

void ServiceEnvironment::logLine(int level, std::string_view text) {
  validator::logLine(level, text);
}

}  // namespace validator
