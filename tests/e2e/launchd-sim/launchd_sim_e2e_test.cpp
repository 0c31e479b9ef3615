// The launchd simulator driven through the sandbox by the validator's exact
// command lines, as root through Debian's sudo and as uid 1 after a setuid,
// under the 10.10-10.15 profile (P2) and the current one (P5).

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/launchd-sim/sandbox_fixture.h"
#include "vocabulary/constants.h"

namespace sandbox_e2e {
namespace {

const std::string kPlistPath =
    std::string(validator::kLaunchDaemonsFolder) + "/" + validator::kServicePlistFileName;
const std::string kLabel = validator::kServiceLabel;

// The validator's command lines, word for word.
const std::string kListAsRoot = "sudo launchctl list | grep " + kLabel;
const std::string kChownToRoot = "sudo chown -R root " + kPlistPath;
const std::string kLoad = "sudo launchctl load -wF " + kPlistPath;
const std::string kUnload = "sudo launchctl unload -wF " + kPlistPath;
const std::string kListAsUser = "launchctl list | grep " + kLabel;
const std::string kUnloadAsUser = "launchctl unload -wF " + kPlistPath;

// The validator's cleanup calls setuid(1) as root: gid 0 and groups stay.
const sandbox::Identity kUidOne = sandbox::Identity::afterSetuid(1);

struct ProfileTexts {
  const char* profile;
  std::string refused;        // bad owner or mode, root load
  std::string alreadyLoaded;  // root load of a loaded label
  std::string notLoaded;      // root unload of a label not loaded
  std::string invalidPlist;   // root unload of a corrupt file
  std::string missingFile;    // root load of an absent file
  std::string userUnload;     // uid 1 unloading the system daemon's plist
};

void PrintTo(const ProfileTexts& texts, std::ostream* out) { *out << texts.profile; }

const std::string kP5LoadFailed =
    "Load failed: 5: Input/output error\n"
    "Try running `launchctl bootstrap` as root for richer errors.\n";
const std::string kP5UnloadFailed =
    "Unload failed: 5: Input/output error\n"
    "Try running `launchctl bootout` as root for richer errors.\n";

const ProfileTexts kP2{"P2",
                       kPlistPath + ": Path had bad ownership/permissions\n",
                       kPlistPath + ": service already loaded\n",
                       kPlistPath + ": Could not find specified service\n",
                       kPlistPath + ": Invalid property list\n",
                       kPlistPath + ": No such file or directory\n",
                       kPlistPath + ": Could not find specified service\n"};
const ProfileTexts kP5{"P5",
                       kP5LoadFailed,
                       kP5LoadFailed,
                       kP5UnloadFailed,
                       kP5UnloadFailed,
                       kP5LoadFailed,
                       "Warning: Expecting a LaunchAgents path since the command was ran as "
                       "user. Got LaunchDaemons instead.\n"
                       "`launchctl bootout` is a recommended alternative.\n" +
                           kP5UnloadFailed};

class LaunchdSimulator : public SandboxTest, public ::testing::WithParamInterface<ProfileTexts> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(scenario().setKnobs("profile=" + std::string(GetParam().profile) + "\n"));
    ASSERT_TRUE(scenario().makeFolder(validator::kLaunchDaemonsFolder));
  }

  // The service's plist, by default root-owned 0644 with a program that
  // exists and starts at load.
  void writeServicePlist(mode_t mode = 0644, uid_t owner = 0,
                         const std::string& program = "/bin/true") {
    ASSERT_TRUE(scenario().writeFile(
        kPlistPath, sandbox::jobPlistXml({kLabel, {program}, true, false}), mode, owner));
  }

  // Runs a command line and expects it to exit 0 with nothing on stdout.
  std::string stderrOf(const std::string& commandLine,
                       sandbox::Identity as = sandbox::Identity::root()) {
    const auto result = scenario().run(commandLine, as);
    EXPECT_EQ(result.exitStatus, 0) << commandLine << "\n" << result.stderrText;
    EXPECT_EQ(result.stdoutText, "") << commandLine;
    return result.stderrText;
  }

  std::string listedAsRoot() { return scenario().run(kListAsRoot).stdoutText; }

  launchd_sim::DomainTable systemTable() {
    const auto table = scenario().jobTable("system");
    EXPECT_TRUE(table) << "the system table cannot be read";
    return table.value_or(launchd_sim::DomainTable{});
  }
};

TEST_P(LaunchdSimulator, PlistWithForeignOwnerOrWritableByOthersIsRefusedSilently) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const Case& c : {Case{"owned by uid 1000", 0644, 1000}, Case{"group-writable", 0664, 0},
                        Case{"world-writable", 0666, 0}}) {
    writeServicePlist(c.mode, c.owner);
    EXPECT_EQ(stderrOf(kLoad), GetParam().refused) << c.name;
    EXPECT_EQ(listedAsRoot(), "") << c.name;
    EXPECT_TRUE(systemTable().jobs.empty()) << c.name;
  }
}

TEST_P(LaunchdSimulator, OwnershipFixThroughSudoLetsTheLoadSucceed) {
  writeServicePlist(0644, 1000);
  EXPECT_EQ(scenario().run(kChownToRoot).exitStatus, 0);
  EXPECT_EQ(stderrOf(kLoad), "");
  EXPECT_NE(listedAsRoot().find("\t0\t" + kLabel + "\n"), std::string::npos);
}

TEST_P(LaunchdSimulator, SecondLoadSaysAlreadyLoadedAndTheOldJobStays) {
  writeServicePlist();
  EXPECT_EQ(stderrOf(kLoad), "");
  const launchd_sim::DomainTable before = systemTable();
  ASSERT_EQ(before.jobs.size(), 1u);
  writeServicePlist(0644, 0, "/usr/bin/env");
  EXPECT_EQ(stderrOf(kLoad), GetParam().alreadyLoaded);
  const launchd_sim::DomainTable after = systemTable();
  ASSERT_EQ(after.jobs.size(), 1u);
  EXPECT_EQ(after.jobs[0].snapshotHash, before.jobs[0].snapshotHash);
  EXPECT_EQ(after.jobs[0].programArguments, std::vector<std::string>{"/bin/true"});
  // Only unload and load pick the new file up.
  EXPECT_EQ(stderrOf(kUnload), "");
  EXPECT_EQ(stderrOf(kLoad), "");
  EXPECT_EQ(systemTable().jobs.at(0).programArguments, std::vector<std::string>{"/usr/bin/env"});
}

TEST_P(LaunchdSimulator, UnloadOfAJobThatIsNotLoadedPrintsTheProfilesText) {
  writeServicePlist();
  EXPECT_EQ(stderrOf(kUnload), GetParam().notLoaded);
  EXPECT_TRUE(systemTable().jobs.empty());
  EXPECT_TRUE(systemTable().disabledOverrides.at(kLabel)) << "-w is written all the same";
}

TEST_P(LaunchdSimulator, UidOneUnloadNeverChangesTheSystemDomain) {
  writeServicePlist();
  EXPECT_EQ(stderrOf(kLoad), "");
  const launchd_sim::DomainTable before = systemTable();
  EXPECT_EQ(scenario().run(kListAsUser, kUidOne).stdoutText, "")
      << "a user never sees system daemons";
  EXPECT_EQ(stderrOf(kUnloadAsUser, kUidOne), GetParam().userUnload);
  const auto journal = scenario().journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().euid, 1u);
  EXPECT_EQ(journal.back().domain, "user/1");
  EXPECT_EQ(systemTable(), before);
  EXPECT_NE(listedAsRoot(), "");
}

TEST_P(LaunchdSimulator, CorruptPlistCannotBeUnloadedAndTheJobStays) {
  writeServicePlist();
  EXPECT_EQ(stderrOf(kLoad), "");
  ASSERT_TRUE(scenario().writeFile(kPlistPath, "not a property list", 0644));
  EXPECT_EQ(stderrOf(kUnload), GetParam().invalidPlist);
  EXPECT_NE(listedAsRoot(), "");
}

TEST_P(LaunchdSimulator, MissingProgramIsLoadedAndListedWithStatus78) {
  writeServicePlist(0644, 0, "/Library/Application Support/Tarvo/KemClient/VESKService");
  EXPECT_EQ(stderrOf(kLoad), "");
  EXPECT_EQ(listedAsRoot(), "-\t78\t" + kLabel + "\n");
}

TEST_P(LaunchdSimulator, MissingPlistFailsWithExitZero) {
  EXPECT_EQ(stderrOf(kLoad), GetParam().missingFile);
  EXPECT_TRUE(systemTable().jobs.empty());
}

TEST_P(LaunchdSimulator, NearMissLabelIsMatchedByGrep) {
  ASSERT_TRUE(scenario().setKnobs("profile=" + std::string(GetParam().profile) +
                                  "\nseed_jobs.system=40\nseed_near_miss.system=" + kLabel +
                                  ".helper\nseed_near_miss.user/1=" + kLabel + "X\n"));
  EXPECT_EQ(listedAsRoot(), "-\t0\t" + kLabel + ".helper\n");
  EXPECT_EQ(systemTable().find(kLabel), nullptr) << "the service itself is not loaded";
  EXPECT_EQ(scenario().run(kListAsUser, kUidOne).stdoutText, "-\t0\t" + kLabel + "X\n");
}

TEST_P(LaunchdSimulator, ForcedFailuresTakeEffectThroughSudo) {
  writeServicePlist();
  ASSERT_TRUE(scenario().addFaults("system load ownership\nsystem unload exit:1\n"));
  EXPECT_EQ(stderrOf(kLoad), GetParam().refused);
  EXPECT_TRUE(systemTable().jobs.empty());
  EXPECT_EQ(stderrOf(kLoad), "") << "the forced failure was one-shot";
  const auto unload = scenario().run(kUnload);
  EXPECT_EQ(unload.exitStatus, 1);
  EXPECT_EQ(systemTable().jobs.size(), 1u);
}

TEST_P(LaunchdSimulator, ForcedListAnswersTakeEffectPerDomain) {
  writeServicePlist();
  EXPECT_EQ(stderrOf(kLoad), "");
  ASSERT_TRUE(
      scenario().addFaults("system list empty\nuser/1 list stderr-error:Could not find "
                           "domain for port:112\n"));
  EXPECT_EQ(listedAsRoot(), "") << "the forced empty answer hides the loaded job";
  EXPECT_NE(listedAsRoot(), "") << "and only once";
  const auto user = scenario().run("launchctl list", kUidOne);
  EXPECT_EQ(user.exitStatus, 112);
  EXPECT_EQ(user.stderrText, "Could not find domain for port\n");
  const auto again = scenario().run("launchctl list", kUidOne);
  EXPECT_EQ(again.exitStatus, 0);
}

TEST_P(LaunchdSimulator, ExitOverrideReachesTheCallerThroughSudo) {
  writeServicePlist();
  ASSERT_TRUE(scenario().setKnobs("profile=" + std::string(GetParam().profile) +
                                  "\nexit_override.load=64\n"));
  EXPECT_EQ(scenario().run(kLoad).exitStatus, 64);
}

TEST_P(LaunchdSimulator, RepairRoadFromUnloadedToReloadedAsTheValidatorDrivesIt) {
  writeServicePlist(0644, 1000);
  EXPECT_EQ(listedAsRoot(), "") << "starts unloaded";
  EXPECT_EQ(scenario().run(kChownToRoot).exitStatus, 0);
  EXPECT_EQ(stderrOf(kLoad), "");
  EXPECT_NE(listedAsRoot(), "");
  EXPECT_EQ(stderrOf(kUnload), "");
  EXPECT_EQ(listedAsRoot(), "");
  EXPECT_EQ(stderrOf(kLoad), "");
  EXPECT_NE(listedAsRoot(), "");
  EXPECT_EQ(scenario().run(kListAsUser, kUidOne).stdoutText, "") << "no user-level copy";
  std::vector<std::string> systemChanges;
  for (const auto& entry : scenario().journal()) {
    if (entry.domain == "system") {
      systemChanges.insert(systemChanges.end(), entry.changes.begin(), entry.changes.end());
    }
  }
  EXPECT_EQ(systemChanges,
            (std::vector<std::string>{
                "override system " + kLabel + " enabled", "added system " + kLabel,
                "override system " + kLabel + " disabled", "removed system " + kLabel,
                "override system " + kLabel + " enabled", "added system " + kLabel}));
}

TEST_P(LaunchdSimulator, UserLevelCopyIsRemovedByTheUidOneUnloadAlone) {
  writeServicePlist();
  ASSERT_TRUE(scenario().setKnobs("profile=" + std::string(GetParam().profile) +
                                  "\nseed_job.user/1=" + kLabel + ";pid=321\n"));
  EXPECT_EQ(stderrOf(kLoad), "");
  EXPECT_EQ(scenario().run(kListAsUser, kUidOne).stdoutText, "321\t0\t" + kLabel + "\n");
  const auto unload = scenario().run(kUnloadAsUser, kUidOne);
  EXPECT_EQ(unload.exitStatus, 0);
  EXPECT_EQ(unload.stderrText.find("failed"), std::string::npos) << unload.stderrText;
  EXPECT_EQ(scenario().run(kListAsUser, kUidOne).stdoutText, "");
  EXPECT_NE(listedAsRoot(), "") << "the system daemon is untouched";
}

// launchd1 (10.4-10.9) differs where it matters to a repair tool: -F also
// skipped the owner and mode checks, and 10.9's unload of a missing file
// exited 1.
using OldLaunchd = SandboxTest;

TEST_F(OldLaunchd, MinusFLoadsAPlistThatNewerSystemsRefuse) {
  ASSERT_TRUE(scenario().setKnobs("profile=P1\n"));
  for (const auto& [mode, owner] : {std::pair<mode_t, uid_t>{0644, 1000}, {0664, 0}}) {
    ASSERT_TRUE(scenario().writeFile(kPlistPath, sandbox::jobPlistXml({kLabel, {"/bin/true"}}),
                                     mode, owner));
    const auto load = scenario().run(kLoad);
    EXPECT_EQ(load.exitStatus, 0);
    EXPECT_EQ(load.stderrText, "");
    EXPECT_NE(scenario().run(kListAsRoot).stdoutText, "");
    EXPECT_EQ(scenario().run(kUnload).stderrText, "");
  }
}

TEST_F(OldLaunchd, UnloadOfAMissingPlistExitsOne) {
  ASSERT_TRUE(scenario().setKnobs("profile=P1\n"));
  const auto load = scenario().run(kLoad);
  EXPECT_EQ(load.exitStatus, 0);
  EXPECT_EQ(load.stderrText, "launchctl: Couldn't stat(\"" + kPlistPath +
                                 "\"): No such file or directory\nnothing found to load\n");
  const auto unload = scenario().run(kUnload);
  EXPECT_EQ(unload.exitStatus, 1);
  EXPECT_EQ(unload.stderrText, "launchctl: Couldn't stat(\"" + kPlistPath +
                                   "\"): No such file or directory\nnothing found to unload\n");
}

INSTANTIATE_TEST_SUITE_P(Profiles, LaunchdSimulator, ::testing::Values(kP2, kP5),
                         [](const ::testing::TestParamInfo<ProfileTexts>& param) {
                           return std::string(param.param.profile);
                         });

}  // namespace
}  // namespace sandbox_e2e
