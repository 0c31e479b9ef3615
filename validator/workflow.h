// The check-and-repair workflow: one look at the installed service, one path
// of the decision procedure, at most one repair, one analytics record.
#pragma once

#include <string>
#include <string_view>

#include "validator/analytics/analytics.h"
#include "vocabulary/run_log_levels.h"
#include "vocabulary/run_result.h"

namespace validator {

// Everything the workflow asks or does to the outside world. The product
// uses ServiceEnvironment (service_environment.h); tests put a recording
// fake in its place. Results follow the run-result table: 0 is success,
// anything else the operation's own failure value.
class WorkflowPrimitives {
 public:
  virtual ~WorkflowPrimitives() = default;

  // Facts (queries: they change nothing) come first, then repair steps.
  virtual bool serviceExecutableExists() = 0;
  // Whether one of the product's own folders (Tarvo, the KemClient folder)
  // is one others could change or a link: it is then taken back first.
  virtual bool serviceFoldersNeedTakingBack() = 0;
  // The repair step that takes them back, their suspect entries included
  // (takeBackServiceFolders); logs its steps. True when the folders are
  // trusted afterwards.
  virtual bool takeBackServiceFolders() = 0;
  // Whether a run killed part-way left temporaries of ours beside the
  // service's files, in folders only root may change.
  virtual bool staleTemporariesPresent() = 0;
  // The repair step that removes them (logs each one).
  virtual void removeStaleTemporaries() = 0;
  // Whether the installed program is in order as a file: a regular file
  // that only root may change (launchd runs it as root, so a program anyone
  // else could rewrite is not trusted however it is signed now) and that
  // carries no quarantine (launchd never starts a quarantined program).
  // False for a missing program.
  virtual bool serviceExecutableInOrder() = 0;
  // Whether the installed program carries a valid signature of an accepted
  // signer; false for a missing program. Asked only of a program in order,
  // so a FIFO or another user's file there is never opened for the check.
  virtual bool serviceExecutableSigned() = 0;
  // 0 usable, 1 hook plist missing, 2 hook program missing or not signed.
  virtual int checkCustomHookPackage() = 0;

  // True when root's launchd does not list the service.
  virtual bool isServiceUnloaded() = 0;
  virtual RunResult loadService() = 0;    // 0, or 6
  virtual RunResult unloadService() = 0;  // 0, or 18
  // Kills the job's running process, if any, and starts it again from the
  // program file there now: 0, or 6.
  virtual RunResult kickstartService() = 0;
  // Whether a replacement of the program on the loaded path was not yet
  // followed by a restart (restart_marker.h): the job may run the old one.
  virtual bool restartPending() = 0;
  // The repair steps that write that note before the program is replaced
  // and remove it once the job was restarted.
  virtual bool markRestartPending() = 0;
  virtual void clearRestartPending() = 0;

  virtual bool kemClientFolderExists() = 0;
  virtual RunResult createKemClientFolder() = 0;  // 0, or 19
  // 1 when the installed plist is missing or differs from the hook's.
  virtual int plistDiffersFromHook() = 0;
  virtual RunResult replacePlistFromHook() = 0;  // 0, or 15
  // The installed plist exists and lacks a bit of 0755.
  virtual bool plistLacksRequiredPermissions() = 0;
  // The installed plist exists and the group or others may write it, which
  // makes launchd refuse it.
  virtual bool plistWritableByGroupOrOthers() = 0;
  virtual RunResult restorePlistPermissions() = 0;  // 0, or 16
  virtual RunResult reinstallFromCustomHook() = 0;  // 0, or 17

  virtual void writeAnalyticsRecord(const ValidatorAnalytics& analytics) = 0;
  // level: kZUNInfo or kZUNError.
  virtual void logLine(int level, std::string_view text) = 0;
};

// The decision procedure itself, against any primitives.
RunResult runValidatorWorkflow(const std::string& validatorValue, WorkflowPrimitives& primitives);

// The workflow as the program runs it. A launchd listing whose pipe cannot
// be opened (std::runtime_error "popen() failed!") ends the workflow where it
// stands: an error line is logged and the run ends with
// kResultUsageOrKemClientFolder, the value the program starts with, so the
// client sees a failure and never a success that was not checked.
RunResult runValidatorWorkflowCatchingPipeError(const std::string& validatorValue,
                                                WorkflowPrimitives& primitives);

}  // namespace validator
