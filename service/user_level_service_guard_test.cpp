#include "service/user_level_service_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runlog/testing/captured_run_log.h"
#include "service/testing/child_process.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

using Messages = std::vector<std::string>;

// The guard gives up root for good, so every case runs in a child process.
class UserLevelServiceGuardTest : public ::testing::Test {
 protected:
  validator::testing::ScratchFolder scratch_;
  runlog::testing::CapturedRunLog runLog_{scratch_.file("run.log")};
};

TEST_F(UserLevelServiceGuardTest, OrdinaryUserLogsOneLineAndListsNothing) {
  const int status = testing::exitStatusInChild([] {
    if (!testing::becomeUnprivilegedUser()) return 100;
    { UserLevelServiceGuard guard; }
    return ::getuid() == 65534 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runLog_.messages(),
            (Messages{"Failed to lower permissions of checking user level process."}));
}

TEST_F(UserLevelServiceGuardTest, PipeErrorIsLoggedAndDoesNotEscape) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to user 1 needs root";
  const int status = testing::exitStatusInChild([] {
    // Once the guard has become user 1, no command can be started.
    if (!testing::forbidNewProcesses()) return 100;
    { UserLevelServiceGuard guard; }
    ZUNLog(runLogService, "KEMValidator", 2, "%s", "after the guard");
    return ::getuid() == 1 && ::geteuid() == 1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runLog_.messages(),
            (Messages{"Terminal command launched",
                      "launchctl list | grep Tarvo_Ostrel_Software_Integrity_Service",
                      "Unable to open a pipe", "popen() failed!", "after the guard"}));
  const auto records = runLog_.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].label, "ERROR");
}

}  // namespace
}  // namespace validator
