#include "validator/service_environment.h"

#include <sys/stat.h>

#include <cstdio>

#include "service/codesign/code_signature.h"
#include "service/hook_package.h"
#include "service/install_locations.h"
#include "service/launch_control.h"
#include "service/permissions.h"
#include "service/run_log_line.h"
#include "service/trusted_folders.h"
#include "validator/dry_run.h"

namespace validator {

namespace {

// launchd wants its daemons' plists at least rwxr-xr-x.
constexpr mode_t kPlistOwnerBits = 0700;
constexpr mode_t kPlistGroupBits = 0050;
constexpr mode_t kPlistOtherBits = 0005;

// Another's file renamed over the program in a folder they may write would
// be what launchd runs: the KemClient folder (the product's own) is made
// root's alone before its program is judged, and with it every record the
// run writes there.
bool programFolderTrusted() {
  return secureFolderChain(getKemClientFolderPath(), getTarvoSupportFolderPath());
}

}  // namespace

bool groupOrOthersMayWrite(const std::string& path) {
  struct stat status {};
  if (getFileStatus(path, status) != 0) return false;
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool kemClientFolderExists() { return pathExists(getKemClientFolderPath()); }

RunResult createKemClientFolder() {
  return createFolder(getKemClientFolderPath()) == 0 ? 0 : kResultUsageOrKemClientFolder;
}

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

bool ServiceEnvironment::serviceExecutableInOrder() {
  const std::string program = getServiceExecutablePath();
  return programFolderTrusted() && onlyRootMayChange(program) && !isQuarantined(program);
}

bool ServiceEnvironment::serviceExecutableSigned() {
  return validateCodeSignature(getServiceExecutablePath(), "", {});
}

int ServiceEnvironment::checkCustomHookPackage() {
  return validator::checkCustomHookPackage(getCustomHookPlistPath(), getCustomHookServicePath());
}

bool ServiceEnvironment::isServiceUnloaded() { return validator::isServiceUnloaded(); }

RunResult ServiceEnvironment::loadService() { return validator::loadService(); }

RunResult ServiceEnvironment::unloadService() { return validator::unloadService(); }

bool ServiceEnvironment::kemClientFolderExists() { return validator::kemClientFolderExists(); }

RunResult ServiceEnvironment::createKemClientFolder() { return validator::createKemClientFolder(); }

int ServiceEnvironment::plistDiffersFromHook() {
  return validator::plistDiffersFromHook(getServicePlistPath(), getCustomHookPlistPath());
}

RunResult ServiceEnvironment::replacePlistFromHook() {
  return copyFileToPath(getServicePlistPath(), getCustomHookPlistPath());
}

bool ServiceEnvironment::plistLacksRequiredPermissions() {
  return checkFilePermissions(getServicePlistPath(), kPlistOwnerBits, kPlistGroupBits,
                              kPlistOtherBits);
}

bool ServiceEnvironment::plistWritableByGroupOrOthers() {
  return groupOrOthersMayWrite(getServicePlistPath());
}

RunResult ServiceEnvironment::restorePlistPermissions() {
  return setFilePermissions(getServicePlistPath(), kInstalledPlistMode);
}

RunResult ServiceEnvironment::reinstallFromCustomHook() {
  return validator::reinstallFromCustomHook();
}

void ServiceEnvironment::writeAnalyticsRecord(const ValidatorAnalytics& analytics) {
  validator::writeAnalyticsRecord(analytics);
}

void ServiceEnvironment::logLine(int level, std::string_view text) {
  validator::logLine(level, text);
}

}  // namespace validator
