// The one place where what an operation answered becomes the run's number:
// the hook package's look becomes the hook check (0, 1, 2), and each
// repair's outcome its run result (0, or the repair's failure value). The
// reasons stay with the operations and their log lines; the client sees
// only these numbers.
#pragma once

#include "service/hook_package.h"
#include "service/repair_outcome.h"
#include "vocabulary/run_result.h"

namespace validator {

// 0 usable; 1 the plist missing or not trusted; 2 the program missing, not
// trusted or not validly signed.
int hookCheckOf(HookAnswer answer);

// The repairs that write files.
enum class Repair {
  kCreateKemClientFolder,    // fails with 19
  kReplacePlist,             // fails with 15
  kRestorePlistPermissions,  // fails with 16
  kReinstall,                // fails with 17
};
// 0 when done, else the repair's failure value, whatever the reason.
RunResult runResultOf(Repair repair, RepairOutcome outcome);

}  // namespace validator
