#include "validator/workflow.h"

#include <stdexcept>

#include "vocabulary/constants.h"
#include "vocabulary/run_log_levels.h"

namespace validator {

namespace {

struct LoggedLine {
  int level;
  const char* text;
};

// One repair followed by a reload: the lines that tell how it went, and
// what a successful reload returns. The three repairs differ only in these.
struct RepairPath {
  const char* startLine;        // logged at kZUNInfo before the repair, by the caller
  const char* afterRepairLine;  // logged at kZUNInfo after a good repair; may be null
  LoggedLine unloadFailed;
  LoggedLine loaded;
  const char* loadedStatus;
  RunResult loadedResult;
  LoggedLine failed;  // a failed repair or a failed load
};

constexpr RepairPath kReinstallPath = {
    "Proceeding to install from custom hook",
    "Proceeding to reload service after replacement",
    {kZUNError, "Unable to reload service after replacement"},
    {kZUNError, "Able to reinstall from custom hook"},
    kStatusServiceReplacedAndRestarted,
    kResultReinstalled,
    {kZUNError, "Unable to reinstall from custom hook"},
};

constexpr RepairPath kReplacePlistPath = {
    "Proceeding to replace plist",
    nullptr,
    {kZUNInfo, "Failed to unload vesk for reloading"},
    {kZUNInfo, "Restarted vesk after replacing plist"},
    kStatusAbleToLoadPlist,
    kResultPlistReplaced,
    {kZUNInfo, "Failed to load vesk"},
};

constexpr RepairPath kRestorePermissionsPath = {
    "Proceeding to reinstate plist permissions",
    nullptr,
    {kZUNInfo, "Failed to unload vesk for reloading after setting permissions."},
    {kZUNInfo, "Restarted vesk after replacing plist permissions"},
    kStatusAbleToLoadPlist,
    kResultPermissionsRestored,
    {kZUNInfo, "Failed to load vesk after setting permissions to plist."},
};

constexpr char kReplacedButNotRestartedLine[] =
    "Program replaced from custom hook, but the service could not be restarted";
constexpr char kRestartingAfterReplacementLine[] =
    "Program was replaced since the service started; restarting it";

// The status recorded when a repair path ends in a failure; the failure
// values of the paths are distinct, so one table serves them all.
const char* statusForFailure(RunResult failure) {
  switch (failure) {
    case kResultLoadFailed:
      return kStatusVeskRestartFailed;
    case kResultHookPackageUnusable:
      return kStatusServiceDoesNotExistOrSigningFailed;
    case kResultPlistCopyFailed:
      return kStatusPlistInvalid;
    case kResultPermissionChangeFailed:
      return kStatusUnableToChangePermissions;
    default:
      return kStatusVeskCopyFailed;
  }
}

// A primitive's nonzero answer becomes the path's named failure value.
RunResult failureOr(RunResult outcome, RunResult failure) { return outcome == 0 ? 0 : failure; }

class WorkflowRun {
 public:
  WorkflowRun(const std::string& validatorValue, WorkflowPrimitives& primitives)
      : value_(validatorValue), p_(primitives) {}

  RunResult run() {
    gatherFacts();
    if (!p_.isServiceUnloaded()) return serviceLoaded();
    return serviceNotLoaded();
  }

 private:
  void gatherFacts() {
    present_ = p_.serviceExecutableExists();
    // Before the program is judged: it, and every record of the run, is
    // reached through these folders.
    if (p_.serviceFoldersNeedTakingBack()) (void)p_.takeBackServiceFolders();
    // What a killed run left half-done: its new files, never renamed into
    // place; whatever is still wrong is then repaired as usual.
    if (p_.staleTemporariesPresent()) p_.removeStaleTemporaries();
    // A program out of order counts as present but not validly signed.
    signed_ = p_.serviceExecutableInOrder() && p_.serviceExecutableSigned();
    hookCheck_ = p_.checkCustomHookPackage();
  }
  bool serviceValid() const { return present_ && signed_; }

  void log(int level, const char* text) { p_.logLine(level, text); }
  void log(const LoggedLine& line) { p_.logLine(line.level, line.text); }

  // The numbers always describe the situation found at the start.
  void record(const char* status) {
    ValidatorAnalytics analytics;
    analytics.isValidVESK = serviceValid() ? 1 : (present_ ? 2 : 0);
    analytics.isValidCustomHookPackage = hookCheck_ == 0 ? 0 : 1;
    analytics.currentServiceStatus = status;
    analytics.validator = value_;
    p_.writeAnalyticsRecord(analytics);
  }

  // On a loaded service the job launchd has loaded stays loaded; after the
  // copy its process is restarted, since a running process keeps the file
  // it was started from and a job that could not start is not tried again.
  // A note, written before the program is replaced and removed after the
  // restart, tells a later run that a run killed in between left the job
  // on the old program.
  RunResult serviceLoaded() {
    log(kZUNInfo, "VESK already loaded");
    record(kStatusVeskAlreadyLoaded);
    if (serviceValid()) {
      if (!p_.restartPending()) return kResultServiceLoaded;
      log(kZUNInfo, kRestartingAfterReplacementLine);
      return restartAfterReplacement(kResultServiceLoaded);
    }
    log(kZUNInfo, "Proceeding to install from custom hook");
    if (hookCheck_ != 0) return kResultHookPackageUnusable;
    (void)p_.markRestartPending();
    if (p_.reinstallFromCustomHook() != 0) return kResultReinstallCopyFailed;
    return restartAfterReplacement(kResultReinstalled);
  }

  RunResult restartAfterReplacement(RunResult restarted) {
    if (p_.kickstartService() != 0) {
      log(kZUNError, kReplacedButNotRestartedLine);
      return kResultLoadFailed;
    }
    p_.clearRestartPending();
    return restarted;
  }

  RunResult serviceNotLoaded() {
    if (!p_.kemClientFolderExists()) {
      const RunResult created = p_.createKemClientFolder();
      log(kZUNError, "KemClient Folder does not exist");
      if (created != 0) {
        log(kZUNError, "Failed to create KemClient Folder");
        record(kStatusUnableToCreateKemClientFolder);
        return kResultUsageOrKemClientFolder;
      }
    }
    if (!serviceValid()) {
      log(kZUNInfo, kReinstallPath.startLine);
      return repairThenReload(kReinstallPath, reinstallIfHookUsable());
    }

    const bool plistDiffers = p_.plistDiffersFromHook() != 0;
    if (hookCheck_ == 1 && plistDiffers) return kResultPlistCopyFailed;
    if (plistDiffers) {
      log(kZUNInfo, kReplacePlistPath.startLine);
      return repairThenReload(kReplacePlistPath,
                              failureOr(p_.replacePlistFromHook(), kResultPlistCopyFailed));
    }
    // A plist that others may write passes the bit check, but launchd
    // refuses to load it; it gets the same repair as one that lacks a bit.
    if (p_.plistLacksRequiredPermissions() || p_.plistWritableByGroupOrOthers()) {
      log(kZUNInfo, kRestorePermissionsPath.startLine);
      return repairThenReload(kRestorePermissionsPath, failureOr(p_.restorePlistPermissions(),
                                                                 kResultPermissionChangeFailed));
    }
    return reloadInOrderService();
  }

  RunResult reinstallIfHookUsable() {
    if (hookCheck_ != 0) return kResultHookPackageUnusable;
    return failureOr(p_.reinstallFromCustomHook(), kResultReinstallCopyFailed);
  }

  // repairOutcome: 0 when the path's repair (already logged and run)
  // succeeded, else its failure value.
  RunResult repairThenReload(const RepairPath& path, RunResult repairOutcome) {
    if (repairOutcome != 0) return repairFailed(path, repairOutcome);
    if (path.afterRepairLine != nullptr) log(kZUNInfo, path.afterRepairLine);
    if (!p_.isServiceUnloaded() && p_.unloadService() != 0) {
      log(path.unloadFailed);
      record(kStatusUnableToUnloadPlist);
      return kResultUnloadFailed;
    }
    if (p_.loadService() != 0) return repairFailed(path, kResultLoadFailed);
    log(path.loaded);
    record(path.loadedStatus);
    return path.loadedResult;
  }

  RunResult repairFailed(const RepairPath& path, RunResult failure) {
    log(path.failed);
    record(statusForFailure(failure));
    return failure;
  }

  // Program, plist and permissions are in order; launchd may have loaded
  // the job meanwhile, so it is asked again before a load.
  RunResult reloadInOrderService() {
    if (!p_.isServiceUnloaded()) {
      log(kZUNError, "Service is already loaded");
      record(kStatusVeskAlreadyLoaded);
      return kResultServiceLoaded;
    }
    log(kZUNInfo, "Vesk is unloaded. Proceeding to reload");
    if (p_.loadService() != 0) {
      log(kZUNError, "Service restart has failed");
      record(kStatusVeskRestartFailed);
      return kResultLoadFailed;
    }
    log(kZUNError, "Service is restarted");
    record(kStatusVeskRestarted);
    return kResultServiceRestarted;
  }

  const std::string& value_;
  WorkflowPrimitives& p_;
  bool present_ = false;
  bool signed_ = false;
  int hookCheck_ = 0;
};

}  // namespace

RunResult runValidatorWorkflow(const std::string& validatorValue, WorkflowPrimitives& primitives) {
  return WorkflowRun(validatorValue, primitives).run();
}

RunResult runValidatorWorkflowCatchingPipeError(const std::string& validatorValue,
                                                WorkflowPrimitives& primitives) {
  try {
    return runValidatorWorkflow(validatorValue, primitives);
  } catch (const std::runtime_error& pipeError) {
    primitives.logLine(kZUNError, std::string("Workflow stopped: ") + pipeError.what());
    return kResultUsageOrKemClientFolder;
  }
}

}  // namespace validator
