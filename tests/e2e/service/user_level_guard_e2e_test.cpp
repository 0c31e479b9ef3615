// The user-level cleanup, run by the service probe in the sandbox: as root
// it becomes user 1 for good and unloads a user-level copy of the job; as
// anyone else it only says it could not.

#include <string>

#include "tests/e2e/service/program_sandbox.h"

namespace service_e2e {
namespace {

const std::string kUserDomain = "user/1";

class UserLevelGuard : public ProgramSandboxTest {
 protected:
  void runGuard(sandbox::Identity as = sandbox::Identity::root()) {
    const auto result = probe("guard", as);
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
    EXPECT_EQ(result.stdoutText, "done\n");
  }
};

TEST_F(UserLevelGuard, WithoutAUserLevelJobOnlyTheListingShows) {
  writeServicePlist();
  runGuard();
  EXPECT_EQ(runLogMessages(), joined({listed(kListAsUser, false), {"after the guard"}}));
  EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{"1 list"}));
}

TEST_F(UserLevelGuard, UserLevelJobIsUnloadedAsUserOne) {
  writeServicePlist();
  ASSERT_TRUE(scenario().setKnobs("seed_job." + kUserDomain + "=" + kLabel + "\n"));
  runGuard();
  EXPECT_EQ(runLogMessages(), joined({listed(kListAsUser, true),
                                      {"A user level service exists."},
                                      launched(kUnloadAsUser),
                                      listed(kListAsUser, false),
                                      {"Deleted user level service", "after the guard"}}));
  EXPECT_FALSE(domainHasJob(kUserDomain));
  EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{"1 list", "1 unload", "1 list"}));
}

TEST_F(UserLevelGuard, FailingUnloadIsLoggedAndTheRunGoesOn) {
  writeServicePlist();
  ASSERT_TRUE(scenario().setKnobs("seed_job." + kUserDomain + "=" + kLabel + "\n"));
  ASSERT_TRUE(scenario().addFaults(kUserDomain + " unload eio\n"));
  runGuard();
  EXPECT_EQ(runLogMessages(), joined({listed(kListAsUser, true),
                                      {"A user level service exists."},
                                      launched(kUnloadAsUser),
                                      listedTimes(kListAsUser, true, allConfirmingListings()),
                                      {"Unable to delete user level service", "after the guard"}}));
  EXPECT_TRUE(domainHasJob(kUserDomain));
}

TEST_F(UserLevelGuard, UnloadThatLagsIsConfirmedByALaterListing) {
  writeServicePlist();
  ASSERT_TRUE(scenario().setKnobs("seed_job." + kUserDomain + "=" + kLabel + "\nunload_lag=2\n"));
  runGuard();
  EXPECT_EQ(runLogMessages(), joined({listed(kListAsUser, true),
                                      {"A user level service exists."},
                                      launched(kUnloadAsUser),
                                      listedTimes(kListAsUser, true, 2),
                                      listed(kListAsUser, false),
                                      {"Deleted user level service", "after the guard"}}));
  EXPECT_FALSE(domainHasJob(kUserDomain));
}

TEST_F(UserLevelGuard, SystemJobIsNeitherSeenNorTouched) {
  writeServicePlist();
  ASSERT_TRUE(scenario().setKnobs("seed_job.system=" + kLabel + "\n"));
  // Seeds take effect when the domain's table is first made.
  ASSERT_EQ(scenario().run("launchctl list >/dev/null").exitStatus, 0);
  ASSERT_TRUE(domainHasJob("system"));
  runGuard();
  EXPECT_EQ(runLogMessages(), joined({listed(kListAsUser, false), {"after the guard"}}));
  EXPECT_TRUE(domainHasJob("system"));
}

TEST_F(UserLevelGuard, OrdinaryUserLogsOneLineAndRunsNoListing) {
  writeServicePlist();
  runGuard(sandbox::Identity{1000, 1000});
  EXPECT_EQ(
      runLogMessages(),
      (Messages{"Failed to lower permissions of checking user level process.", "after the guard"}));
  EXPECT_TRUE(scenario().journal().empty());
}

}  // namespace
}  // namespace service_e2e
