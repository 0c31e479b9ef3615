// The workflow's primitives as the product has them: the service
// environment's functions on the fixed install locations, the signature
// check, the analytics writer and the run log.
#pragma once

#include <sys/types.h>

#include "validator/workflow.h"

namespace validator {

// The installed plist's mode after a permission repair: launchd wants its
// daemons' plists at least rwxr-xr-x.
inline constexpr mode_t kInstalledPlistMode = 0755;

class ServiceEnvironment final : public WorkflowPrimitives {
 public:
  bool serviceExecutableExists() override;
  bool serviceFoldersNeedTakingBack() override;
  bool takeBackServiceFolders() override;
  bool staleTemporariesPresent() override;
  void removeStaleTemporaries() override;
  bool serviceExecutableInOrder() override;
  bool serviceExecutableSigned() override;
  int checkCustomHookPackage() override;
  bool isServiceUnloaded() override;
  RunResult loadService() override;
  RunResult unloadService() override;
  RunResult kickstartService() override;
  bool restartPending() override;
  bool markRestartPending() override;
  void clearRestartPending() override;
  bool kemClientFolderExists() override;
  RunResult createKemClientFolder() override;
  int plistDiffersFromHook() override;
  RunResult replacePlistFromHook() override;
  bool plistLacksRequiredPermissions() override;
  bool plistWritableByGroupOrOthers() override;
  RunResult restorePlistPermissions() override;
  RunResult reinstallFromCustomHook() override;
  void writeAnalyticsRecord(const ValidatorAnalytics& analytics) override;
  void logLine(int level, std::string_view text) override;
};

// Runs the whole workflow against the real service environment.
RunResult runValidatorWorkflow(const std::string& validatorValue);
// runValidatorWorkflowCatchingPipeError against the real service environment.
RunResult runValidatorWorkflowCatchingPipeError(const std::string& validatorValue);
// The dry run (dry_run.h) against the real service environment: its report
// on standard output, and the run result it foretells.
RunResult runDryRun(const std::string& validatorValue);

}  // namespace validator
