// How long a run may be held up by its log file's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kest/binary_lock.h"
#include "kest/log_target_default.h"
#include "runlog/logging_service.h"
#include "runlog/testing/captured_run_log.h"
#include "vocabulary/testing/scratch_folder.h"

namespace {

// The lock is open to every local user: this is how long any of them may
// hold up a run, in all. A change here is a decision, not a tidy-up.
TEST(RunLogLock, ARunWaitsForItsLogFilesLockOneSecondInAll) {
  EXPECT_EQ(kZUNLockWaitBudget, std::chrono::seconds(1));
}

// The budget is what the run log's target is given: a lock held by someone
// else holds the run up for the whole budget (from the moment the log is
// opened), then every line is written without it, after the notice that
// says so.
TEST(RunLogLock, LockHeldByAnotherWriterCostsTheRunItsBudgetAndNoLine) {
  validator::testing::ScratchFolder scratch;
  const std::string path = scratch.write("run.log", "");
  kest::BinaryLock holder;
  ASSERT_TRUE(holder.create(path, 11));
  ASSERT_TRUE(holder.wait());
  {
    const auto started = std::chrono::steady_clock::now();
    runlog::testing::CapturedRunLog runLog(path);
    ZUNLog(runLogService, "KEMValidator", 4, "first");
    EXPECT_GE(std::chrono::steady_clock::now() - started, kZUNLockWaitBudget);
    ZUNLog(runLogService, "KEMValidator", 4, "second");
    EXPECT_EQ(runLog.messages(),
              (std::vector<std::string>{std::string(kest::kLockHeldNotice), "first", "second"}));
  }
  EXPECT_TRUE(holder.release());
  EXPECT_TRUE(holder.finalize());
}

}  // namespace
