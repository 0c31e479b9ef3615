#include "validator/run_results.h"

namespace validator {

int hookCheckOf(HookAnswer answer) {
  switch (answer) {
    case HookAnswer::kUsable:
      return 0;
    case HookAnswer::kPlistMissing:
    case HookAnswer::kPlistUntrusted:
      return 1;
    case HookAnswer::kProgramMissing:
    case HookAnswer::kProgramUntrusted:
    case HookAnswer::kProgramNotSigned:
      return 2;
  }
  return 2;
}

RunResult runResultOf(Repair repair, RepairOutcome outcome) {
  if (outcome == RepairOutcome::kDone) return 0;
  switch (repair) {
    case Repair::kCreateKemClientFolder:
      return kResultUsageOrKemClientFolder;
    case Repair::kReplacePlist:
      return kResultPlistCopyFailed;
    case Repair::kRestorePlistPermissions:
      return kResultPermissionChangeFailed;
    case Repair::kReinstall:
      return kResultReinstallCopyFailed;
  }
  return kResultReinstallCopyFailed;
}

}  // namespace validator
