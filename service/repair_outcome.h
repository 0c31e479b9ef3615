// Why a repair that writes files did not do its work. The run's result for
// each repair is chosen from it in one place (validator/run_results.h).
#pragma once

#include <string_view>

namespace validator {

enum class RepairOutcome {
  kDone,
  kFolderNotTrusted,  // a folder it writes into is missing, not a folder or others may change it
  kSourceNotTrusted,  // what it copies is not a file only root could have written
  kCheckFailed,       // the copy written did not pass its check (the program's signature)
  kWriteFailed,       // creating, writing, flushing or renaming failed
};

// A few words for the run log: "done", "folder not trusted", ...
constexpr std::string_view repairOutcomeText(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::kDone:
      return "done";
    case RepairOutcome::kFolderNotTrusted:
      return "folder not trusted";
    case RepairOutcome::kSourceNotTrusted:
      return "source not trusted";
    case RepairOutcome::kCheckFailed:
      return "the copy failed its check";
    case RepairOutcome::kWriteFailed:
      return "writing failed";
  }
  return "unknown";
}

}  // namespace validator
