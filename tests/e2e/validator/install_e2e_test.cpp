// How the validator puts files in place, run for real as root in the
// sandbox: a running job's program is never rewritten in place, a full disk
// costs no installed file, what is installed is what was checked, only
// root's programs are trusted, FIFOs never stall a run, and an unload is
// given the time launchd takes to finish it.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/launch_control.h"
#include "tests/e2e/validator/validator_scenario.h"
#include "vocabulary/constants.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;
// Files a test keeps where the sandbox sees them, to be put elsewhere.
constexpr char kStaging[] = "/Library/staged";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

class Install : public testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    scenario_ = ValidatorScenario::create(&problem);
    ASSERT_TRUE(scenario_) << problem;
    auto& s = *scenario_;
    for (const char* folder : {kSupportFolder, kKemClientFolder, kLaunchDaemons, kHookFolder}) {
      ASSERT_TRUE(s.sandbox().makeFolder(folder));
    }
    ASSERT_TRUE(s.putProgram(kHookProgram, Program::kValid));
    ASSERT_TRUE(s.putFile(kHookPlist, ValidatorScenario::servicePlist(), 0644));
  }
  ValidatorScenario& s() { return *scenario_; }
  sandbox::Scenario& box() { return scenario_->sandbox(); }

  // The installed plist, equal to the hook's unless `variant` says otherwise.
  void putInstalledPlist(int variant = 0) {
    ASSERT_TRUE(s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(variant), 0755));
  }
  std::string rowOfTheJob() {
    const auto listed = box().run("launchctl list | grep " + kLabel);
    return listed.stdoutText;
  }
  // Every change the simulator's journal recorded.
  std::vector<std::string> journalChanges() {
    std::vector<std::string> changes;
    for (const auto& entry : box().journal()) {
      changes.insert(changes.end(), entry.changes.begin(), entry.changes.end());
    }
    return changes;
  }
  void expectRootsProgramFromTheHook() {
    const auto facts = box().fileFacts(kInstalledProgram);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->isSymlink);
    EXPECT_EQ(facts->uid, 0u);
    EXPECT_EQ(facts->mode, 0755u) << std::oct << facts->mode;
    EXPECT_TRUE(box().readFile(kInstalledProgram) == box().readFile(kHookProgram))
        << "not the hook's program";
  }

  std::unique_ptr<ValidatorScenario> scenario_;
};

// The job launchd runs keeps running from its own file: the reinstall of a
// loaded service puts a new file at the path, which launchd starts cleanly
// after a reload, where bytes written into the running file would have left
// every later launch killed.
TEST_F(Install, LoadedServiceReinstallLeavesItsJobRunnable) {
  ASSERT_TRUE(s().putProgram(kInstalledProgram, Program::kAdHoc));
  putInstalledPlist();
  ASSERT_EQ(box().run("launchctl load -wF " + std::string(kInstalledPlist)).exitStatus, 0);
  const auto loadedTable = box().jobTable("system");
  ASSERT_TRUE(loadedTable && loadedTable->find(kLabel) && loadedTable->find(kLabel)->pid)
      << "the old program runs";

  const auto run = s().runValidator("-validator=e2e");
  EXPECT_EQ(run.exitStatus, 20) << run.stderrText;
  EXPECT_EQ(s().recordJson(), e2eRecord("VeskAlreadyLoaded", 2, 0));
  expectRootsProgramFromTheHook();

  const auto restarted = box().jobTable("system");
  ASSERT_TRUE(restarted && restarted->find(kLabel));
  EXPECT_TRUE(restarted->find(kLabel)->pid) << "restarted from the new file: " << rowOfTheJob();
  EXPECT_NE(restarted->find(kLabel)->pid, loadedTable->find(kLabel)->pid);
  ASSERT_EQ(box()
                .run("launchctl unload -wF " + std::string(kInstalledPlist) +
                     " && launchctl load -wF " + kInstalledPlist)
                .exitStatus,
            0);
  const auto table = box().jobTable("system");
  ASSERT_TRUE(table);
  const auto job = table->find(kLabel);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(job->pid) << "started again from the new file";
  EXPECT_EQ(job->lastExitStatus, 0);
  const auto changes = journalChanges();
  EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                          [](const std::string& c) { return c.starts_with("killed"); }),
            0);
}

// A disk that fills up while a copy is written: the file it was to replace
// stays byte for byte and nothing is left beside it.
struct FullDiskRow {
  const char* situation;
  const char* volume;  // the folder that becomes a small volume of its own
  const char* volumeSize;
  bool fillVolume;  // full before the run, or filled by the copy
  Program installed;
  int plistVariant;  // 0: equal to the hook's
  int exitStatus;
  const char* status;  // the record's
  int isValidVesk;
  const char* kept;  // the file on the volume that must stay as it was
};

void PrintTo(const FullDiskRow& row, std::ostream* out) { *out << row.situation; }

class FullDisk : public Install, public testing::WithParamInterface<FullDiskRow> {
 protected:
  void TearDown() override {
    if (!mountPoint_.empty()) umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  // A tmpfs of that size over the folder's host path, seen by the sandbox.
  void makeSmallVolume(const char* folder, const char* size) {
    const auto host = box().hostPathOf(folder);
    ASSERT_TRUE(host);
    const std::string options = std::string("size=") + size + ",mode=0755";
    ASSERT_EQ(mount("tmpfs", host->c_str(), "tmpfs", 0, options.c_str()), 0);
    mountPoint_ = host->string();
  }
  std::string mountPoint_;
};

TEST_P(FullDisk, CopyThatFailsLeavesTheOldFileByteForByte) {
  const FullDiskRow& row = GetParam();
  makeSmallVolume(row.volume, row.volumeSize);
  ASSERT_TRUE(s().putProgram(kInstalledProgram, row.installed));
  putInstalledPlist(row.plistVariant);
  if (row.fillVolume) {
    box().run("dd if=/dev/zero of=" + quoted(std::string(row.volume) + "/filler") +
              " bs=4096 2>/dev/null");
  }
  const auto before = box().readFile(row.kept);
  ASSERT_TRUE(before);

  const auto run = s().runValidator("-validator=e2e");
  EXPECT_EQ(run.exitStatus, row.exitStatus) << run.stderrText;
  EXPECT_TRUE(box().readFile(row.kept) == before) << row.kept << " changed";
  const auto names = box().run("ls -A " + quoted(row.volume));
  const std::string name = std::string(row.kept).substr(std::string(row.volume).size() + 1);
  EXPECT_EQ(names.stdoutText.find("." + name + "."), std::string::npos)
      << "a temporary was left: " << names.stdoutText;
  EXPECT_EQ(s().recordJson(), e2eRecord(row.status, row.isValidVesk, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FullDisk,
    testing::Values(
        // The program's volume holds the old program with room to spare, but
        // not for the new one, which is many times bigger; the record, small,
        // still fits.
        FullDiskRow{"program copy", kKemClientFolder, "2m", false, Program::kAdHoc, 0, 17,
                    "VESK copy failed", 2, kInstalledProgram},
        FullDiskRow{"plist copy of a reinstall", kLaunchDaemons, "64k", true, Program::kAdHoc, 1,
                    17, "VESK copy failed", 2, kInstalledPlist},
        FullDiskRow{"plist replacement", kLaunchDaemons, "64k", true, Program::kValid, 1, 15,
                    "PlistInvalid", 1, kInstalledPlist}),
    [](const testing::TestParamInfo<FullDiskRow>& param) {
      std::string name = param.param.situation;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The hook's program is rewritten after the package was judged and before
// it is copied (the simulator does it while answering the first listing):
// what would be installed is not what was judged, so nothing is.
TEST_F(Install, HookProgramRewrittenBetweenCheckAndCopyIsNeverInstalled) {
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "service loaded" : "service not loaded");
    SetUp();
    ASSERT_TRUE(s().putProgram(kInstalledProgram, Program::kAdHoc));
    putInstalledPlist();
    ASSERT_TRUE(s().putProgram((std::string(kStaging) + "/unsigned").c_str(), Program::kUnsigned));
    if (loaded) {
      ASSERT_TRUE(s().seedLoadedService());
    }
    ASSERT_TRUE(box().addFaults("system list rewrite:" + std::string(kHookProgram) + "|" +
                                kStaging + "/unsigned\n"));
    const auto programBefore = box().readFile(kInstalledProgram);

    const auto run = s().runValidator("-validator=e2e");
    EXPECT_EQ(run.exitStatus, 17) << run.stderrText;
    EXPECT_TRUE(box().readFile(kHookProgram) == box().readFile(std::string(kStaging) + "/unsigned"))
        << "the hook program was not rewritten";
    EXPECT_TRUE(box().readFile(kInstalledProgram) == programBefore) << "the program was changed";
    EXPECT_EQ(box().readFile(kInstalledPlist), ValidatorScenario::servicePlist());
    EXPECT_EQ(s().recordJson(), e2eRecord(loaded ? "VeskAlreadyLoaded" : "VESK copy failed", 2, 0));
  }
}

// A program someone other than root could change is not trusted however it
// is signed, and is replaced by root's own copy of the hook's; a link's
// target is left as it was.
TEST_F(Install, ProgramSomeoneElseCouldChangeIsReinstalledAsRoots) {
  const std::string userCopy = "/Library/user/VESKService";
  struct Row {
    const char* situation;
    uid_t owner;
    mode_t mode;
    bool symlink;
  };
  for (const Row row :
       {Row{"owned by a user", 1000, 0755, false}, Row{"writable by the group", 0, 0775, false},
        Row{"a link to a user's copy", 1000, 0755, true}}) {
    SCOPED_TRACE(row.situation);
    SetUp();
    putInstalledPlist();
    const auto valid = box().readFile(kHookProgram);
    ASSERT_TRUE(valid);
    if (row.symlink) {
      ASSERT_TRUE(box().writeFile(userCopy, *valid, row.mode, row.owner, row.owner));
      ASSERT_TRUE(box().makeSymlink(kInstalledProgram, userCopy));
    } else {
      ASSERT_TRUE(box().writeFile(kInstalledProgram, *valid, row.mode, row.owner));
    }

    const auto run = s().runValidator("-validator=e2e");
    EXPECT_EQ(run.exitStatus, 20) << run.stderrText;
    EXPECT_EQ(s().recordJson(), e2eRecord("ServiceReplacedAndRestarted", 2, 0));
    expectRootsProgramFromTheHook();
    if (row.symlink) {
      const auto target = box().fileFacts(userCopy);
      ASSERT_TRUE(target);
      EXPECT_EQ(target->uid, row.owner) << "the link's target was given away";
    }
  }
}

// A FIFO where a plist or a program belongs is no file to read: the run
// goes on and treats it as a file that differs (installed) or as a hook
// package that is not usable (the hook's; for its plist the run ends as for
// a missing one, without a record).
TEST_F(Install, FifoWhereAFileBelongsNeverStallsTheRun) {
  struct Row {
    const char* situation;
    const char* fifo;
    int exitStatus;
    std::optional<std::string> record;
  };
  for (const Row& row :
       {Row{"at the installed plist", kInstalledPlist, 21, e2eRecord("Able to load plist", 1, 0)},
        Row{"at the hook's plist", kHookPlist, 15, std::nullopt},
        Row{"at the installed program", kInstalledProgram, 20,
            e2eRecord("ServiceReplacedAndRestarted", 2, 0)},
        Row{"at the hook's program", kHookProgram, 1, e2eRecord("VeskRestarted", 1, 1)}}) {
    SCOPED_TRACE(row.situation);
    SetUp();
    ASSERT_TRUE(s().putProgram(kInstalledProgram, Program::kValid));
    putInstalledPlist();
    ASSERT_TRUE(box().removePath(row.fifo));
    ASSERT_EQ(box().run("mkfifo -m 0755 " + quoted(row.fifo)).exitStatus, 0);

    const auto run = s().runValidator("-validator=e2e");
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.stderrText;
    EXPECT_EQ(s().recordJson(), row.record);
    EXPECT_EQ(box().readFile(kInstalledPlist), ValidatorScenario::servicePlist());
  }
}

// launchd finishes an unload after the command returned: a job still listed
// for a while is unloaded all the same; one that never goes is a failure,
// once launchd's time to stop a job has passed.
TEST_F(Install, UnloadIsConfirmedWithinTheTimeLaunchdTakesToStopAJob) {
  const std::size_t allListings = 1 + validator::unloadListingWaits().size();
  struct Row {
    const char* situation;
    const char* knobs;
    const char* faults;
    int exitStatus;
    std::string record;
    std::size_t listingsAfterUnload;
  };
  for (const Row& row :
       {Row{"lagging", "unload_lag=2\n", "", 20, e2eRecord("ServiceReplacedAndRestarted", 2, 0), 3},
        Row{"never finishing", "", "system unload eio\n", 18,
            e2eRecord("Unable to unload plist for reloading", 2, 0), allListings}}) {
    SCOPED_TRACE(row.situation);
    SetUp();
    ASSERT_TRUE(s().putProgram(kInstalledProgram, Program::kAdHoc));
    putInstalledPlist(1);
    ASSERT_TRUE(box().setKnobs("seed_job.system=" + kLabel + ";pid=4242;path=" + kInstalledPlist +
                               "\n" + row.knobs));
    // Not loaded at the first look, loaded at the one before the reload.
    ASSERT_TRUE(box().addFaults(std::string("system list header-only\n") + row.faults));

    const auto started = std::chrono::steady_clock::now();
    const auto run = s().runValidator("-validator=e2e");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.stderrText;
    EXPECT_EQ(s().recordJson(), row.record);
    std::vector<std::string> commands = {kList, kList, kUnload};
    commands.insert(commands.end(), row.listingsAfterUnload, kList);
    if (row.exitStatus == 20) commands.insert(commands.end(), {kChown, kLoad, kList});
    commands.push_back(kUserList);
    EXPECT_EQ(commandsRun(s().runLog()), commands);
    if (row.exitStatus == 18) {
      EXPECT_GE(took, validator::kUnloadBound);
    }
  }
}

}  // namespace
}  // namespace validator_e2e
