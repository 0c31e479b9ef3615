// A run killed part-way, run for real as root in the sandbox: the
// validator is SIGKILLed at a named point of a repair and then run again.
// The points: a launchctl call the simulator pauses ("pause:kill-point"),
// killed with the validator, and the rename of a new file into place, where
// a preloaded library (pause_before_rename.c) holds the validator. Either
// says so in a file, so no kill depends on timing. Each file is renamed whole into place, so the
// kill leaves every file as it was or as repaired, and the next run finishes the repair. The
// temporaries a killed run leaves are removed by the next run: only root's regular files with our
// names.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/restart_marker.h"
#include "tests/e2e/validator/scenario_test.h"
#include "vocabulary/constants.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;
// Where a paused call says it waits: the simulator's "pause:kill-point"
// and the preloaded pause before a rename write it alike.
constexpr char kKillPointMarker[] = "/var/tmp/launchd-sim/kill-point.paused";
constexpr char kPauseLibraryInSandbox[] = "/run/pause_before_rename.so";

struct KillRow {
  const char* situation = "";
  bool loadedAtStart = false;
  Program installed = Program::kValid;
  int plistVariant = 0;  // 0: the hook's plist
  // The simulator's one-shot answers; the point where the run is killed is
  // the one paused at "kill-point".
  std::string faults;
  // Whether the killed run had put the hook's files in place.
  bool repairedAtTheKill = false;
  // What the run after the killed one ends with.
  int secondExitStatus = 0;
};

void PrintTo(const KillRow& row, std::ostream* out) { *out << row.situation; }

std::vector<KillRow> killRows() {
  std::vector<KillRow> all;
  // A reinstall of a service that is not loaded: the first look, the look
  // after both files were replaced, the load.
  all.push_back({"reinstall killed at the first look", false, Program::kTampered, 1,
                 "system list pause:kill-point\n", false, 20});
  all.push_back({"reinstall killed after the files were replaced", false, Program::kTampered, 1,
                 "system list normal\nsystem list pause:kill-point\n", true, 1});
  all.push_back({"reinstall killed at the load", false, Program::kMissing, 0,
                 "system load pause:kill-point\n", true, 1});
  // A plist replacement: the first look, the look after the copy, the load.
  all.push_back({"plist replacement killed at the first look", false, Program::kValid, 1,
                 "system list pause:kill-point\n", false, 21});
  all.push_back({"plist replacement killed after the copy", false, Program::kValid, 1,
                 "system list normal\nsystem list pause:kill-point\n", true, 1});
  all.push_back({"plist replacement killed at the load", false, Program::kValid, 1,
                 "system load pause:kill-point\n", true, 1});
  // A reinstall of a loaded service, killed before it begins and between
  // the replaced program and the restart of the job (that still runs the
  // old program, until the next run restarts it).
  all.push_back({"loaded reinstall killed at the first look", true, Program::kTampered, 0,
                 "system list pause:kill-point\n", false, 20});
  all.push_back({"loaded reinstall killed at the restart", true, Program::kTampered, 0,
                 "system kickstart pause:kill-point\n", true, 0});
  return all;
}

class Interrupted : public ScenarioTest {
 protected:
  void putWorld(Program installed, int plistVariant) {
    for (const char* folder : {kSupportFolder, kKemClientFolder, kLaunchDaemons, kHookFolder}) {
      ASSERT_TRUE(box().makeFolder(folder));
    }
    ASSERT_TRUE(s().putProgram(kHookProgram, Program::kValid));
    ASSERT_TRUE(s().putFile(kHookPlist, ValidatorScenario::servicePlist(), 0644));
    ASSERT_TRUE(s().putProgram(kInstalledProgram, installed));
    ASSERT_TRUE(s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(plistVariant), 0755));
  }
  // Runs the validator and, once the simulator's call is paused at
  // "kill-point", kills both with SIGKILL, as a client's time-out or a
  // shutdown would. The shell's status: 0 when it killed them there.
  sandbox::CommandResult runKilledAtThePausedCall(const std::string& environment = "") {
    const std::string marker = kKillPointMarker;
    return box().run(environment + kValidatorInSandbox + " -validator=e2e & v=$!\n" +
                     "n=0\n"
                     "while [ ! -s " +
                     marker +
                     " ]; do\n"
                     "  n=$((n + 1))\n"
                     "  if [ $n -gt 60000 ] || ! kill -0 $v 2>/dev/null; then\n"
                     "    echo 'the run never reached the point' >&2; kill -9 $v; exit 3\n"
                     "  fi\n"
                     "  sleep 0.01\n"
                     "done\n"
                     "kill -9 $v\n"
                     "kill -9 $(cat " +
                     marker +
                     ")\n"
                     "wait $v\n"
                     "rm -f " +
                     marker + "\n");
  }
  // Names in the folder that one of our writers gives a temporary, and the
  // note of a pending restart.
  std::vector<std::string> temporariesIn(const char* folder) {
    std::vector<std::string> found;
    const auto host = box().hostPathOf(folder);
    if (!host) return found;
    for (const auto& entry : std::filesystem::directory_iterator(*host)) {
      const std::string name = entry.path().filename().string();
      for (const char* destination : {"VESKService", "TarvoOstrelValidatorAnalytics.json",
                                      validator::kServicePlistFileName}) {
        if (name.starts_with("." + std::string(destination) + ".")) found.push_back(name);
      }
    }
    return found;
  }
  // Each file whole: as it was, or the hook's.
  void expectWholeFiles(bool repaired, const std::optional<std::string>& programBefore,
                        const std::optional<std::string>& plistBefore) {
    const auto program = box().readFile(kInstalledProgram);
    EXPECT_TRUE(program == (repaired ? box().readFile(kHookProgram) : programBefore))
        << (repaired ? "not the hook's program" : "the program was changed");
    EXPECT_EQ(box().readFile(kInstalledPlist),
              repaired ? std::optional(ValidatorScenario::servicePlist()) : plistBefore);
  }
  void expectRepairedAndRunning() {
    EXPECT_TRUE(box().readFile(kInstalledProgram) == box().readFile(kHookProgram))
        << "not the hook's program";
    EXPECT_EQ(box().readFile(kInstalledPlist), ValidatorScenario::servicePlist());
    const auto table = box().jobTable("system");
    ASSERT_TRUE(table);
    const auto* job = table->find(kLabel);
    ASSERT_NE(job, nullptr) << "not loaded";
    ASSERT_TRUE(job->pid) << "not running";
    const auto host = box().hostPathOf(kInstalledProgram);
    struct stat installed {};
    ASSERT_TRUE(host && stat(host->c_str(), &installed) == 0);
    const std::string& file = job->runningProgramFile;
    EXPECT_EQ(file.substr(file.find(':') + 1), std::to_string(installed.st_ino))
        << "the job runs another file than the installed program";
    EXPECT_EQ(temporariesIn(kKemClientFolder), std::vector<std::string>{});
    EXPECT_EQ(temporariesIn(kLaunchDaemons), std::vector<std::string>{});
  }
};

class KilledRun : public Interrupted, public testing::WithParamInterface<KillRow> {
 protected:
  // The row's world, loaded or not, with the point of the kill armed.
  void putArmedWorld(const KillRow& r) {
    putWorld(r.installed, r.plistVariant);
    if (r.loadedAtStart) {
      ASSERT_EQ(box().run(std::string("launchctl load -wF ") + kInstalledPlist).exitStatus, 0);
    }
    ASSERT_TRUE(box().addFaults(r.faults));
  }
};

// A kill between a new file written in full and its rename into place.
struct RenameKillRow {
  const char* situation = "";
  bool loadedAtStart = false;
  Program installed = Program::kValid;
  int plistVariant = 0;
  const char* folder = "";      // where the temporary is left
  std::string temporaryPrefix;  // the name the pause waits for
  bool programReplacedAtTheKill = false;
  int secondExitStatus = 0;
};

void PrintTo(const RenameKillRow& row, std::ostream* out) { *out << row.situation; }

std::vector<RenameKillRow> renameKillRows() {
  const std::string program = ".VESKService.";
  const std::string plist = "." + std::string(validator::kServicePlistFileName) + ".";
  const std::string record = ".TarvoOstrelValidatorAnalytics.json.";
  std::vector<RenameKillRow> all;
  all.push_back({"reinstall killed before the program's rename", false, Program::kTampered, 1,
                 kKemClientFolder, program, false, 20});
  all.push_back({"reinstall killed before the plist's rename", false, Program::kTampered, 1,
                 kLaunchDaemons, plist, true, 21});
  all.push_back({"plist replacement killed before the rename", false, Program::kValid, 1,
                 kLaunchDaemons, plist, false, 21});
  all.push_back({"loaded reinstall killed before the program's rename", true, Program::kMissing, 0,
                 kKemClientFolder, program, false, 20});
  all.push_back({"record killed before its rename", true, Program::kValid, 0, kKemClientFolder,
                 record, false, 0});
  return all;
}

class KilledBeforeARename : public Interrupted, public testing::WithParamInterface<RenameKillRow> {
 protected:
  // The pause, preloaded into the validator (and, harmlessly, into what it
  // starts).
  std::string pausedBefore(const std::string& prefix) {
    const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
    std::ifstream in(std::string(binDir ? binDir : ".") + "/pause_before_rename.so",
                     std::ios::binary);
    const std::string library((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(library.empty()) << "no pause_before_rename.so";
    EXPECT_TRUE(box().writeFile(kPauseLibraryInSandbox, library, 0755));
    return "PAUSE_BEFORE_RENAME=" + prefix + " PAUSE_MARKER=" + kKillPointMarker +
           " LD_PRELOAD=" + kPauseLibraryInSandbox + " ASAN_OPTIONS=verify_asan_link_order=0 ";
  }
};

INSTANTIATE_TEST_SUITE_P(Points, KilledRun, testing::ValuesIn(killRows()),
                         [](const testing::TestParamInfo<KillRow>& param) {
                           return testNameOf(param.param.situation);
                         });

TEST_P(KilledRun, LeavesFilesWholeAndTheNextRunFinishesTheRepair) {
  const KillRow& r = GetParam();
  ASSERT_NO_FATAL_FAILURE(putArmedWorld(r));
  const auto programBefore = box().readFile(kInstalledProgram);
  const auto plistBefore = box().readFile(kInstalledPlist);

  const auto killed = runKilledAtThePausedCall();
  ASSERT_EQ(killed.exitStatus, 0) << killed.stderrText;
  expectWholeFiles(r.repairedAtTheKill, programBefore, plistBefore);

  const auto again = s().runValidator("-validator=e2e");
  EXPECT_EQ(again.exitStatus, r.secondExitStatus) << again.stderrText;
  expectRepairedAndRunning();
}

// What a killed run left (temporaries, a note of a pending restart, a job
// running an old program) a dry run leaves too, and it foretells how the
// next run finishes.
TEST_P(KilledRun, DryRunAfterTheKillChangesNothingAndForetellsTheNextRun) {
  const KillRow& r = GetParam();
  ASSERT_NO_FATAL_FAILURE(putArmedWorld(r));
  const auto killed = runKilledAtThePausedCall();
  ASSERT_EQ(killed.exitStatus, 0) << killed.stderrText;
  // The simulator notes what the killed run changed at its next call as
  // root: done here, so that only the dry run's own doing is looked at.
  ASSERT_EQ(box().run("sudo launchctl list > /dev/null").exitStatus, 0);

  sandbox::CommandResult dryRun;
  EXPECT_EQ(s().changesOfADryRun(&dryRun), std::vector<std::string>{}) << dryRun.stdoutText;
  EXPECT_EQ(dryRun.exitStatus, r.secondExitStatus) << dryRun.stdoutText << dryRun.stderrText;
}

INSTANTIATE_TEST_SUITE_P(Points, KilledBeforeARename, testing::ValuesIn(renameKillRows()),
                         [](const testing::TestParamInfo<RenameKillRow>& param) {
                           return testNameOf(param.param.situation);
                         });

TEST_P(KilledBeforeARename, LeavesATemporaryThatTheNextRunRemovesAndRepairs) {
  const RenameKillRow& r = GetParam();
  putWorld(r.installed, r.plistVariant);
  if (r.loadedAtStart) {
    ASSERT_EQ(box().run(std::string("launchctl load -wF ") + kInstalledPlist).exitStatus, 0);
  }
  const auto programBefore = box().readFile(kInstalledProgram);
  const auto plistBefore = box().readFile(kInstalledPlist);

  const auto killed = runKilledAtThePausedCall(pausedBefore(r.temporaryPrefix));
  ASSERT_EQ(killed.exitStatus, 0) << killed.stderrText;
  const auto left = temporariesIn(r.folder);
  ASSERT_EQ(std::count_if(left.begin(), left.end(),
                          [&](const std::string& name) {
                            return name.starts_with(r.temporaryPrefix) &&
                                   name != validator::kRestartPendingName;
                          }),
            1)
      << "the killed run left no temporary";
  EXPECT_TRUE(box().readFile(kInstalledProgram) ==
              (r.programReplacedAtTheKill ? box().readFile(kHookProgram) : programBefore))
      << "the program is not whole";
  EXPECT_EQ(box().readFile(kInstalledPlist), plistBefore) << "the plist is not whole";

  const auto again = s().runValidator("-validator=e2e");
  EXPECT_EQ(again.exitStatus, r.secondExitStatus) << again.stderrText;
  expectRepairedAndRunning();
  EXPECT_TRUE(s().recordJson()) << "no record";
}

// What a run killed between writing a new file and renaming it leaves:
// temporaries of root's with our names. The next run removes those, logs
// each, and leaves every other entry, a user's file with such a name among
// them.
TEST_F(Interrupted, NextRunRemovesOnlyOurStaleTemporaries) {
  putWorld(Program::kValid, 0);
  ASSERT_EQ(box().run(std::string("launchctl load -wF ") + kInstalledPlist).exitStatus, 0);
  const std::string kemClient = kKemClientFolder;
  const std::string daemons = kLaunchDaemons;
  const std::vector<std::string> ours = {
      kemClient + "/.VESKService.0123456789abcdef",
      kemClient + "/.TarvoOstrelValidatorAnalytics.json.00112233445566ff",
      daemons + "/." + validator::kServicePlistFileName + ".fedcba9876543210"};
  for (const auto& path : ours) ASSERT_TRUE(s().putFile(path.c_str(), "partial", 0600));
  const std::vector<std::string> kept = {
      kemClient + "/.VESKService.moved-aside-0123456789abcdef",
      daemons + "/." + validator::kServicePlistFileName + ".0123456789ABCDEF",
      daemons + "/com.example.other.plist"};
  for (const auto& path : kept) ASSERT_TRUE(s().putFile(path.c_str(), "theirs", 0644));
  const std::string users = kemClient + "/.VESKService.aaaaaaaaaaaaaaaa";
  ASSERT_TRUE(s().putFile(users.c_str(), "a user's", 0644, kNobody));

  // A dry run first: it names the removal and removes nothing.
  ASSERT_EQ(box().run("sudo launchctl list > /dev/null").exitStatus, 0);
  sandbox::CommandResult dryRun;
  EXPECT_EQ(s().changesOfADryRun(&dryRun), std::vector<std::string>{}) << dryRun.stdoutText;
  EXPECT_NE(dryRun.stdoutText.find("remove the temporaries a killed run left"), std::string::npos)
      << dryRun.stdoutText;

  const auto run = s().runValidator("-validator=e2e");
  EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
  for (const auto& path : ours) EXPECT_FALSE(box().fileFacts(path)) << path << " is left";
  for (const auto& path : kept) EXPECT_TRUE(box().fileFacts(path)) << path << " is gone";
  EXPECT_TRUE(box().fileFacts(users)) << "a user's file is gone";
  std::vector<std::string> logged;
  for (const auto& line : s().runLog()) {
    if (line.message.starts_with("Removed a stale temporary file: ")) {
      logged.push_back(line.message.substr(32));
    }
  }
  std::sort(logged.begin(), logged.end());
  std::vector<std::string> expected = ours;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(s().recordJson(), e2eRecord("VeskAlreadyLoaded", 1, 0));
}

}  // namespace
}  // namespace validator_e2e
