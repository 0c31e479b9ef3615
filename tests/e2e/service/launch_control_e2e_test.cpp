// The six launchd operations against the launchd simulator, as root in the
// sandbox: their exact command lines, and what each answers when launchctl
// refuses while exiting 0.

#include <chrono>
#include <string>

#include "service/launch_control.h"
#include "tests/e2e/service/program_sandbox.h"

namespace service_e2e {
namespace {

class LaunchControl : public ProgramSandboxTest {
 protected:
  // The probe's answer, its standard output without the line break.
  std::string answerOf(const std::string& operation) {
    const auto result = probe(operation);
    EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
    std::string out = result.stdoutText;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(LaunchControl, ListingFindsNothingWhenTheJobIsNotLoaded) {
  EXPECT_EQ(answerOf("isServiceUnloaded"), "true");
  EXPECT_EQ(runLogMessages(), listed(kListAsRoot, false));
  EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{"0 list"}));
}

TEST_F(LaunchControl, LoadedJobIsListed) {
  ASSERT_TRUE(scenario().setKnobs("seed_job.system=" + kLabel + "\n"));
  EXPECT_EQ(answerOf("isServiceUnloaded"), "false");
  EXPECT_EQ(runLogMessages(), listed(kListAsRoot, true));
}

TEST_F(LaunchControl, LabelInsideALongerLabelCountsAsListed) {
  ASSERT_TRUE(scenario().setKnobs("seed_near_miss.system=com.other." + kLabel + ".helper\n"));
  EXPECT_EQ(answerOf("isServiceUnloaded"), "false");
}

TEST_F(LaunchControl, OwnershipFixRunsChownThroughSudo) {
  writeServicePlist(0644, 1000);
  EXPECT_EQ(answerOf("setPlistOwnerToRoot"), "done");
  EXPECT_EQ(runLogMessages(), launched(kChownToRoot));
  const auto facts = scenario().fileFacts(kPlistPath);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->uid, 0u);
}

TEST_F(LaunchControl, LoadFixesTheOwnerLoadsAndConfirmsByListing) {
  writeServicePlist(0644, 1000);
  EXPECT_EQ(answerOf("loadService"), "0");
  EXPECT_EQ(runLogMessages(),
            joined({launched(kChownToRoot), launched(kLoad), listed(kListAsRoot, true)}));
  EXPECT_TRUE(domainHasJob("system"));
  EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{"0 load", "0 list"}));
}

TEST_F(LaunchControl, LoadStillRunsWhenTheOwnershipFixFails) {
  // A read-only folder makes chown fail; the plist is root's already, so
  // the load alone decides.
  writeServicePlist(0644, 0);
  scenario().bindReadOnly(validator::kLaunchDaemonsFolder);
  EXPECT_EQ(answerOf("loadService"), "0");
  EXPECT_EQ(runLogMessages(),
            joined({launched(kChownToRoot), launched(kLoad), listed(kListAsRoot, true)}));
}

TEST_F(LaunchControl, LoadRefusedForAForeignOwnerAnswers6ThoughLaunchctlExits0) {
  writeServicePlist(0644, 1000);
  scenario().bindReadOnly(validator::kLaunchDaemonsFolder);
  EXPECT_EQ(answerOf("loadService"), "6");
  EXPECT_FALSE(domainHasJob("system"));
  const auto journal = scenario().journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].exitStatus, 0) << "the simulator refuses with exit 0";
  EXPECT_FALSE(journal[0].stderrText.empty());
}

TEST_F(LaunchControl, RefusedLoadWithExit0Answers6AndShowsTheConfirmingListing) {
  writeServicePlist();
  ASSERT_TRUE(scenario().addFaults("system load already-loaded\n"));
  EXPECT_EQ(answerOf("loadService"), "6");
  EXPECT_EQ(runLogMessages(),
            joined({launched(kChownToRoot), launched(kLoad), listed(kListAsRoot, false)}));
}

TEST_F(LaunchControl, LoadWithNonZeroStatusAnswers6WithoutAListing) {
  writeServicePlist();
  ASSERT_TRUE(scenario().addFaults("system load exit:64\n"));
  EXPECT_EQ(answerOf("loadService"), "6");
  EXPECT_EQ(runLogMessages(), joined({launched(kChownToRoot), launched(kLoad)}));
}

TEST_F(LaunchControl, UnloadRemovesTheJobAndConfirmsByListing) {
  writeServicePlist();
  ASSERT_EQ(answerOf("loadService"), "0");
  ASSERT_TRUE(scenario().removePath(kRunLog));
  EXPECT_EQ(answerOf("unloadService"), "0");
  EXPECT_EQ(runLogMessages(), joined({launched(kUnload), listed(kListAsRoot, false)}));
  EXPECT_FALSE(domainHasJob("system"));
}

TEST_F(LaunchControl, RefusedUnloadWithExit0Answers18) {
  writeServicePlist();
  ASSERT_EQ(answerOf("loadService"), "0");
  ASSERT_TRUE(scenario().removePath(kRunLog));
  ASSERT_TRUE(scenario().addFaults("system unload eio\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answerOf("unloadService"), "18");
  // Given up only once launchd's time to stop a job has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, validator::kUnloadBound);
  EXPECT_EQ(runLogMessages(),
            joined({launched(kUnload), listedTimes(kListAsRoot, true, allConfirmingListings())}));
  EXPECT_TRUE(domainHasJob("system"));
}

// launchd drops a job after the unload command has returned: a job still
// listed for a few listings is unloaded all the same.
TEST_F(LaunchControl, UnloadThatLagsIsConfirmedByALaterListing) {
  writeServicePlist();
  ASSERT_EQ(answerOf("loadService"), "0");
  ASSERT_TRUE(scenario().setKnobs("unload_lag=3\n"));
  ASSERT_TRUE(scenario().removePath(kRunLog));
  EXPECT_EQ(answerOf("unloadService"), "0");
  EXPECT_EQ(runLogMessages(), joined({launched(kUnload), listedTimes(kListAsRoot, true, 3),
                                      listed(kListAsRoot, false)}));
  EXPECT_FALSE(domainHasJob("system"));
}

TEST_F(LaunchControl, UnloadWithNonZeroStatusAnswers18WithoutAListing) {
  writeServicePlist();
  ASSERT_TRUE(scenario().addFaults("system unload exit:1\n"));
  EXPECT_EQ(answerOf("unloadService"), "18");
  EXPECT_EQ(runLogMessages(), launched(kUnload));
}

TEST_F(LaunchControl, UserLevelOperationsRunWithoutSudo) {
  writeServicePlist();
  EXPECT_EQ(answerOf("isUserLevelServiceUnloaded"), "true");
  EXPECT_EQ(answerOf("unloadUserLevelService"), "0");
  EXPECT_EQ(runLogMessages(), joined({listed(kListAsUser, false), launched(kUnloadAsUser),
                                      listed(kListAsUser, false)}));
}

}  // namespace
}  // namespace service_e2e
