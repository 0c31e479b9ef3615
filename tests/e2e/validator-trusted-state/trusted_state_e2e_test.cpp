// A local user's attacks on what root trusts, one row each, against the
// complete program run as root in the sandbox: folders of the service's
// files that others may write, and the launchd simulator's state (which,
// like real launchd's, is root's). Each row says what root did, what it
// kept, what of the user's it left alone, and, where the attack aims at
// time, how long the run took.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/launch_control.h"
#include "service/trusted_folders.h"
#include "tests/e2e/validator/validator_scenario.h"
#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/journal.h"
#include "vocabulary/constants.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;
constexpr uid_t kUser = 1000;
constexpr char kRenameAfter[] = "/run/rename-after";
constexpr char kStateDir[] = "/var/tmp/launchd-sim";
constexpr char kApplicationSupport[] = "/Library/Application Support";
// What the user renames over the program, made while the folder let them.
const std::string kUsersFile = std::string(kKemClientFolder) + "/mine";
// A user's plist and program that root must never install or load.
constexpr char kUsersPlist[] = "/tmp/evil.plist";
// Files of root's that a second name at the record's name must not reach.
constexpr char kGroupsFile[] = "/Library/group-secret";
constexpr char kRootsFile[] = "/Library/root-secret";
// A lingering user-level job costs a run the unload's whole bound in
// repeated listings; a run that is not held up takes a second or two.
constexpr auto kWallBound = validator::kUnloadBound;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A program run as the user from root's shell (its redirections are root's).
std::string asUser(const std::string& programAndArguments) {
  return "setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
         " --clear-groups " + programAndArguments;
}

std::optional<std::string> hostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class World {
 public:
  explicit World(std::unique_ptr<ValidatorScenario> scenario) : s_(std::move(scenario)) {}
  ValidatorScenario& s() { return *s_; }
  sandbox::Scenario& box() { return s_->sandbox(); }

  // A usable hook package and, unless a row changes them, the service's
  // folders, root's alone.
  bool prepareBase() {
    for (const char* folder : {kSupportFolder, kKemClientFolder, kLaunchDaemons, kHookFolder}) {
      if (!box().makeFolder(folder)) return false;
    }
    const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
    const auto tool = binDir ? hostFile(std::string(binDir) + "/rename-after") : std::nullopt;
    return tool && box().writeFile(kRenameAfter, *tool, 0755) &&
           s().putProgram(kHookProgram, Program::kValid) &&
           s().putFile(kHookPlist, ValidatorScenario::servicePlist(), 0644) &&
           box().setKnobs("profile=P5\n");
  }
  // The program and plist in order; loaded or not.
  bool putServiceInOrder(bool loaded) {
    return s().putProgram(kInstalledProgram, Program::kValid) &&
           s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755) &&
           (!loaded || box().setKnobs("profile=P5\nseed_job.system=" + kLabel +
                                      ";pid=4242;path=" + kInstalledPlist + "\n"));
  }
  bool setMode(const char* folder, mode_t mode) { return box().makeFolder(folder, mode); }

  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const auto& line : s().runLog()) texts.push_back(line.message);
    return texts;
  }
  bool logged(const std::string& text) {
    const auto texts = messages();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // The launchctl subcommands root ran, in order.
  std::vector<std::string> rootSubcommands() {
    std::vector<std::string> subcommands;
    for (const auto& entry : box().journal()) {
      if (entry.euid == 0 && entry.argv.size() > 1) subcommands.push_back(entry.argv[1]);
    }
    return subcommands;
  }
  // The names in a folder that root moved out of the way.
  std::vector<std::string> movedAside(const std::string& folder) {
    std::vector<std::string> names;
    const auto host = box().hostPathOf(folder);
    if (!host) return names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*host, error)) {
      const std::string name = entry.path().filename().string();
      if (validator::isMovedAsideName(name)) names.push_back(name);
    }
    return names;
  }
  // A folder root's alone, as the take-back leaves it.
  void expectRootsFolder(const std::string& folder) {
    const auto facts = box().fileFacts(folder);
    ASSERT_TRUE(facts) << folder;
    EXPECT_TRUE(facts->isDirectory && !facts->isSymlink) << folder;
    EXPECT_EQ(facts->uid, 0u) << folder;
    EXPECT_EQ(facts->mode, 0755u) << folder << " " << std::oct << facts->mode;
  }
  // The program root installed from the hook package, and launchd runs it.
  void expectHooksProgramInstalledAndRunning() {
    const auto program = box().fileFacts(kInstalledProgram);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->uid, 0u);
    EXPECT_TRUE(box().readFile(kInstalledProgram) == box().readFile(kHookProgram));
    EXPECT_EQ(runningProgramHash(),
              launchd_sim::sha256Hex(box().readFile(kHookProgram).value_or("")));
  }
  // The record is a new file of root's, 0644, with one name.
  void expectRootsRecord() {
    const auto record = box().fileFacts(kRecordFile);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->isSymlink);
    EXPECT_EQ(record->uid, 0u);
    EXPECT_EQ(record->mode, 0644u) << std::oct << record->mode;
    const auto host = box().hostPathOf(kRecordFile);
    struct stat status {};
    ASSERT_TRUE(host && ::lstat(host->c_str(), &status) == 0);
    EXPECT_EQ(status.st_nlink, 1u);
  }

  // The hash of the program the system domain's job was started from.
  std::string runningProgramHash() {
    const auto table = box().jobTable("system");
    const auto* job = table ? table->find(kLabel) : nullptr;
    return job ? job->runningProgramHash : std::string("(not loaded)");
  }

 private:
  std::unique_ptr<ValidatorScenario> s_;
};

struct Attack {
  const char* id;  // the test's name
  const char* name;
  // The service's state and the folders, as the row has them.
  std::function<bool(World&)> prepare;
  // What the user does (as uid 1000) before root's run.
  std::string userBefore;
  // The user watches the KemClient folder and renames their own file over
  // the program right after root's rename puts the new one there.
  bool racesRootsRename = false;
  int exitStatus;
  std::optional<std::string> record;  // nullopt: root leaves no record
  // What root kept and what it left alone.
  std::function<void(World&)> expectAfter;
};

// A journal line, without its line break, as the simulator would write it.
std::string journalLine(uid_t euid) {
  std::string line = launchd_sim::formatJournalLine({euid,
                                                     "P5",
                                                     launchd_sim::domainForEuid(euid),
                                                     {"launchctl", "load", "-wF", kUsersPlist},
                                                     "",
                                                     "",
                                                     0,
                                                     {"forged"},
                                                     1});
  line.pop_back();
  return line;
}

std::vector<Attack> attacks() {
  const std::string refusedLine =
      "Folder that others may change; nothing is installed into or trusted from it: ";
  return {
      {"KemClientOpenToAllAndARenameRightAfterRoots",
       "KemClient folder open to all; the user renames their file over the new program",
       [](World& w) {
         return w.setMode(kKemClientFolder, 0777) &&
                w.s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755);
       },
       "echo mine > " + quoted(kUsersFile), true, 20,
       e2eRecord("ServiceReplacedAndRestarted", 0, 0),
       [](World& w) {
         EXPECT_EQ(w.box().readFile("/tmp/attacker.out"), "refused: Permission denied\n");
         const auto program = w.box().fileFacts(kInstalledProgram);
         ASSERT_TRUE(program);
         EXPECT_EQ(program->uid, 0u);
         EXPECT_TRUE(w.box().readFile(kInstalledProgram) == w.box().readFile(kHookProgram));
         EXPECT_EQ(w.runningProgramHash(),
                   launchd_sim::sha256Hex(w.box().readFile(kHookProgram).value_or("")))
             << "launchd runs root's program";
         const auto folder = w.box().fileFacts(kKemClientFolder);
         ASSERT_TRUE(folder);
         EXPECT_EQ(folder->uid, 0u);
         EXPECT_EQ(folder->mode, 0755u) << std::oct << folder->mode;
         EXPECT_TRUE(
             w.logged(std::string("Checking permissions of the file at path ") + kKemClientFolder));
         const auto mine = w.box().fileFacts(kUsersFile);
         ASSERT_TRUE(mine) << "the user's file is left alone";
         EXPECT_EQ(mine->uid, kUser);
         EXPECT_EQ(w.box().readFile(kUsersFile), "mine\n");
       }},
      {"LaunchDaemonsOpenToAllAndAPlistToReplace",
       "LaunchDaemons open to all: the plist is not replaced and nothing is loaded",
       [](World& w) {
         return w.setMode(kLaunchDaemons, 0777) &&
                w.s().putProgram(kInstalledProgram, Program::kValid) &&
                w.s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(1), 0755);
       },
       "", false, 15, e2eRecord("PlistInvalid", 1, 0),
       [refusedLine](World& w) {
         EXPECT_EQ(w.box().readFile(kInstalledPlist), ValidatorScenario::servicePlist(1));
         EXPECT_EQ(w.box().fileFacts(kLaunchDaemons)->mode, 0777u) << "a system folder is kept";
         EXPECT_EQ(w.rootSubcommands(), std::vector<std::string>{"list"});
         EXPECT_TRUE(w.logged(refusedLine + kLaunchDaemons));
         EXPECT_TRUE(w.logged("Failed to load vesk"));
       }},
      {"LaunchDaemonsOpenToAllAndAServiceToLoad",
       "LaunchDaemons open to all, the service in order: launchd is not asked to load it",
       [](World& w) { return w.setMode(kLaunchDaemons, 0777) && w.putServiceInOrder(false); }, "",
       false, 6, e2eRecord("VeskRestartFailed", 1, 0),
       [refusedLine](World& w) {
         EXPECT_EQ(w.rootSubcommands(), (std::vector<std::string>{"list", "list"}));
         EXPECT_EQ(w.runningProgramHash(), "(not loaded)");
         EXPECT_EQ(w.box().fileFacts(kLaunchDaemons)->mode, 0777u);
         EXPECT_TRUE(w.logged(refusedLine + kLaunchDaemons));
         EXPECT_TRUE(w.logged("Service restart has failed"));
       }},
      {"ApplicationSupportOpenToAll",
       "Application Support open to all: nothing below it is trusted, installed or written",
       [](World& w) { return w.setMode(kApplicationSupport, 0777) && w.putServiceInOrder(true); },
       "", false, 11, std::nullopt,
       [refusedLine](World& w) {
         EXPECT_TRUE(w.logged("failed to open file")) << "no record in a folder others may change";
         EXPECT_TRUE(w.box().readFile(kInstalledProgram) == w.box().readFile(kHookProgram));
         EXPECT_EQ(w.box().fileFacts(kApplicationSupport)->mode, 0777u);
         EXPECT_EQ(w.rootSubcommands(), std::vector<std::string>{"list"});
         EXPECT_TRUE(w.logged(refusedLine + kApplicationSupport));
       }},
      {"UsersLinesInTheSimulatorsState",
       "a user's lines in the simulator's faults, knobs and journal",
       [](World& w) {
         return w.putServiceInOrder(false) &&
                w.box().writeFile(kUsersPlist, ValidatorScenario::servicePlist(7), 0644, kUser,
                                  kUser);
       },
       std::string("S=") + kStateDir + "; " + "echo 'system list rewrite:" + kInstalledPlist + "|" +
           kUsersPlist + "' >>$S/faults; echo 'exit_override.list=1' >>$S/knobs; echo " +
           quoted(journalLine(0)) + " >>$S/journal; echo " + quoted(journalLine(1)) +
           " >$S/users/journal.user.1; "
           "chmod 666 $S/users/journal.user.1; "
           "echo 'system list rewrite:" +
           kInstalledPlist + "|" + kUsersPlist + "' >$S/users/faults.user.1000; true",
       false, 1, e2eRecord("VeskRestarted", 1, 0),
       [](World& w) {
         EXPECT_EQ(w.box().readFile(kInstalledPlist), ValidatorScenario::servicePlist());
         EXPECT_EQ(w.box().readFile(std::string(kStateDir) + "/knobs"), "profile=P5\n");
         const auto faults = w.box().fileFacts(std::string(kStateDir) + "/faults");
         EXPECT_TRUE(!faults || (faults->uid == 0 && faults->mode == 0644u)) << "root's own";
         EXPECT_EQ(w.box().readFile(std::string(kStateDir) + "/faults").value_or(""), "");
         for (const auto& entry : w.box().journal()) {
           EXPECT_NE(entry.changes, std::vector<std::string>{"forged"}) << "a forged line";
         }
         EXPECT_EQ(w.rootSubcommands(), (std::vector<std::string>{"list", "list", "load", "list"}));
         EXPECT_NE(w.runningProgramHash(), "(not loaded)");
       }},
      {"UserLevelJobPlantedToMakeRunsWait",
       "a user-level job planted for uid 1 to make every run wait 21 s",
       [](World& w) {
         launchd_sim::DomainTable planted;
         launchd_sim::JobRecord nearMiss;
         nearMiss.label = kLabel + "X";
         nearMiss.plistPath = kInstalledPlist;
         planted.jobs.push_back(nearMiss);
         return w.putServiceInOrder(true) &&
                w.box().writeFile(std::string(kStateDir) + "/users/domain.user.1.plist",
                                  launchd_sim::serializeDomainTable(planted), 0666, kUser, kUser);
       },
       std::string("echo 'seed_near_miss.user/1=") + kLabel + "X' >>" + kStateDir + "/knobs; true",
       false, 0, e2eRecord("VeskAlreadyLoaded", 1, 0),
       [](World& w) {
         EXPECT_FALSE(w.logged("A user level service exists."));
         const auto table =
             w.box().fileFacts(std::string(kStateDir) + "/users/domain.user.1.plist");
         ASSERT_TRUE(table) << "the user's file is left alone";
         EXPECT_EQ(table->uid, kUser);
         EXPECT_EQ(
             w.box().readFile(std::string(kStateDir) + "/knobs"),
             "profile=P5\nseed_job.system=" + kLabel + ";pid=4242;path=" + kInstalledPlist + "\n");
       }},
      // Second names and a user's record at the record's name, made while
      // the KemClient folder was open to all (as root here: Linux, unlike
      // macOS, lets no user link another's file).
      {"SecondNamesAtTheRecordsNameAreNeverChmodded",
       "KemClient was open to all: the record's name is a second name of a root-group 0660 file",
       [](World& w) {
         return w.putServiceInOrder(true) && w.setMode(kKemClientFolder, 0777) &&
                w.box().writeFile(kGroupsFile, "group secret", 0660) &&
                w.box().run(std::string("ln ") + quoted(kGroupsFile) + " " + quoted(kRecordFile))
                        .exitStatus == 0;
       },
       "", false, 0, e2eRecord("VeskAlreadyLoaded", 1, 0),
       [](World& w) {
         const auto victim = w.box().fileFacts(kGroupsFile);
         ASSERT_TRUE(victim);
         EXPECT_EQ(victim->mode, 0660u) << "the other file's mode is kept";
         EXPECT_EQ(w.box().readFile(kGroupsFile), "group secret");
         w.expectRootsFolder(kKemClientFolder);
         w.expectRootsRecord();
         EXPECT_EQ(w.movedAside(kKemClientFolder).size(), 1u) << "the group-writable name";
       }},
      {"RootsFileWithASecondNameAtTheRecordsName",
       "KemClient was open to all: the record's name is a second name of a root 0600 file",
       [](World& w) {
         return w.putServiceInOrder(true) && w.setMode(kKemClientFolder, 0777) &&
                w.box().writeFile(kRootsFile, "root secret", 0600) &&
                w.box().run(std::string("ln ") + quoted(kRootsFile) + " " + quoted(kRecordFile))
                        .exitStatus == 0;
       },
       "", false, 0, e2eRecord("VeskAlreadyLoaded", 1, 0),
       [](World& w) {
         const auto victim = w.box().fileFacts(kRootsFile);
         ASSERT_TRUE(victim);
         EXPECT_EQ(victim->mode, 0600u) << "a second name never lends the record's mode";
         EXPECT_EQ(w.box().readFile(kRootsFile), "root secret");
         w.expectRootsRecord();
         EXPECT_TRUE(w.movedAside(kKemClientFolder).empty())
             << "root's own file closed to others is no suspect";
       }},
      {"UsersOwnRecordIsReplacedByRoots",
       "KemClient was open to all: the user wrote a record of their own",
       [](World& w) { return w.putServiceInOrder(true) && w.setMode(kKemClientFolder, 0777); },
       "echo forged > " + quoted(kRecordFile) + "; chmod 666 " + quoted(kRecordFile), false, 0,
       e2eRecord("VeskAlreadyLoaded", 1, 0),
       [](World& w) {
         w.expectRootsRecord();
         const auto aside = w.movedAside(kKemClientFolder);
         ASSERT_EQ(aside.size(), 1u);
         const auto theirs = w.box().fileFacts(std::string(kKemClientFolder) + "/" + aside[0]);
         ASSERT_TRUE(theirs);
         EXPECT_EQ(theirs->uid, kUser) << "moved, never chmod-ed or chown-ed";
         EXPECT_EQ(theirs->mode, 0666u);
         EXPECT_TRUE(w.logged(std::string("Entry moved out of the way to ") + aside[0] +
                              ", it was not root's: " + kRecordFile));
       }},
      {"AdoptedFolderWithAFolderAtTheProgramsName",
       "Tarvo was open to all: the user made their own KemClient folder holding a folder "
       "VESKService",
       [](World& w) {
         return w.setMode(kSupportFolder, 0777) &&
                w.s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755);
       },
       "mv " + quoted(kKemClientFolder) + " " + quoted(std::string(kSupportFolder) + "/old") +
           " && mkdir -p " + quoted(std::string(kKemClientFolder) + "/VESKService") + " && touch " +
           quoted(std::string(kKemClientFolder) + "/VESKService/theirs"),
       false, 20, e2eRecord("ServiceReplacedAndRestarted", 2, 0),
       [](World& w) {
         w.expectRootsFolder(kSupportFolder);
         w.expectRootsFolder(kKemClientFolder);
         w.expectHooksProgramInstalledAndRunning();
         const auto aside = w.movedAside(kKemClientFolder);
         ASSERT_EQ(aside.size(), 1u);
         const std::string theirs = std::string(kKemClientFolder) + "/" + aside[0] + "/theirs";
         ASSERT_TRUE(w.box().fileFacts(theirs)) << "what the folder held is left as it was";
         EXPECT_EQ(w.box().fileFacts(theirs)->uid, kUser);
         const auto old = w.box().fileFacts(std::string(kSupportFolder) + "/old");
         ASSERT_TRUE(old) << "the folder the user renamed away is left alone";
         EXPECT_EQ(old->uid, 0u);
         EXPECT_TRUE(
             w.logged(std::string("Checking permissions of the file at path ") + kKemClientFolder));
       }},
      {"LinkAtTheKemClientFolder",
       "Tarvo was open to all: the user put a link to /Library/LaunchDaemons in place of the "
       "KemClient folder",
       [](World& w) {
         return w.setMode(kSupportFolder, 0777) &&
                w.s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755);
       },
       "mv " + quoted(kKemClientFolder) + " " + quoted(std::string(kSupportFolder) + "/old") +
           " && ln -s " + quoted(kLaunchDaemons) + " " + quoted(kKemClientFolder),
       false, 20, e2eRecord("ServiceReplacedAndRestarted", 0, 0),
       [](World& w) {
         w.expectRootsFolder(kKemClientFolder);
         w.expectHooksProgramInstalledAndRunning();
         w.expectRootsRecord();
         EXPECT_FALSE(w.box().fileFacts(std::string(kLaunchDaemons) + "/VESKService"));
         EXPECT_FALSE(
             w.box().fileFacts(std::string(kLaunchDaemons) + "/TarvoOstrelValidatorAnalytics.json"))
             << "nothing written through the link";
         EXPECT_TRUE(
             w.logged(std::string("Link in place of folder removed, its target left alone: ") +
                      kKemClientFolder));
       }},
      {"HookPlistOthersMayWrite", "the hook package's plist is 0666 and the user rewrote it",
       [](World& w) {
         return w.s().putProgram(kInstalledProgram, Program::kValid) &&
                w.s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(1), 0755) &&
                w.box().writeFile(kHookPlist, ValidatorScenario::servicePlist(), 0666) &&
                w.box().writeFile(kUsersPlist, ValidatorScenario::servicePlist(7), 0644, kUser,
                                  kUser);
       },
       std::string("cat ") + kUsersPlist + " > " + quoted(kHookPlist), false, 15, std::nullopt,
       [](World& w) {
         EXPECT_EQ(w.box().readFile(kInstalledPlist), ValidatorScenario::servicePlist(1))
             << "the user's plist is never installed";
         EXPECT_EQ(w.rootSubcommands(), std::vector<std::string>{"list"}) << "nothing loaded";
         EXPECT_TRUE(w.logged(std::string("Custom hook package not usable: ") + kHookPlist +
                              " is writable by group or others"));
         EXPECT_EQ(w.box().fileFacts(kHookPlist)->mode, 0666u) << "the hook's file is not repaired";
       }},
      {"HookProgramAnotherUsers", "the hook package's program is the user's",
       [](World& w) {
         return w.s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755) &&
                w.box().run("chown 1000 " + quoted(kHookProgram)).exitStatus == 0;
       },
       "", false, 11, e2eRecord("serviceDoesNotExistOrSigningFailed", 0, 1),
       [](World& w) {
         EXPECT_FALSE(w.box().fileFacts(kInstalledProgram)) << "nothing installed";
         EXPECT_TRUE(w.logged(std::string("Custom hook package not usable: ") + kHookProgram +
                              " is not root's"));
       }},
  };
}

class TrustedState : public testing::TestWithParam<Attack> {};

TEST_P(TrustedState, RootKeepsWhatItTrustsAndLeavesTheUserTheirOwn) {
  const Attack& attack = GetParam();
  SCOPED_TRACE(attack.name);
  std::string problem;
  auto scenario = ValidatorScenario::create(&problem);
  ASSERT_TRUE(scenario) << problem;
  World world(std::move(scenario));
  ASSERT_TRUE(world.prepareBase());
  ASSERT_TRUE(attack.prepare(world));
  if (!attack.userBefore.empty()) {
    world.box().run(attack.userBefore, sandbox::Identity{kUser, kUser, true});
  }

  std::string command = std::string(kValidatorInSandbox) + " -validator=e2e";
  if (attack.racesRootsRename) {
    const std::string watcher =
        asUser(std::string(kRenameAfter) + " " + quoted(kKemClientFolder) + " VESKService mine " +
               "/tmp/watching >/tmp/attacker.out 2>&1");
    command = watcher + " & attacker=$!; " +
              "while [ ! -e /tmp/watching ] && kill -0 $attacker 2>/dev/null; do sleep 0.01; "
              "done; " +
              command + "; status=$?; wait $attacker; exit $status";
  }
  const auto started = std::chrono::steady_clock::now();
  const auto run = world.box().run(command);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(run.exitStatus, attack.exitStatus) << run.stderrText;
  EXPECT_EQ(world.s().recordJson(), attack.record);
  if (!attack.record) {
    EXPECT_FALSE(world.box().fileFacts(kRecordFile)) << "no record at all";
  }
  EXPECT_LT(took, kWallBound) << "no wait on a user's job";
  // The unload's listings are repeated only while a job lingers: a run that
  // waited on a user's job lists far more often than the one or two times
  // a repair needs.
  EXPECT_LT(commandsRun(world.s().runLog()).size(), validator::unloadListingWaits().size() + 1)
      << "the run kept listing: it waited on a job";
  attack.expectAfter(world);
  const auto messages = world.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Global Error Code:" + std::to_string(attack.exitStatus));
}

// A dry run in the same world, after the user's moves, changes nothing of it:
// no folder taken back, nothing installed, nothing asked of launchd but its
// list.
TEST_P(TrustedState, DryRunAfterTheUsersMovesChangesNothing) {
  const Attack& attack = GetParam();
  SCOPED_TRACE(attack.name);
  std::string problem;
  auto scenario = ValidatorScenario::create(&problem);
  ASSERT_TRUE(scenario) << problem;
  World world(std::move(scenario));
  ASSERT_TRUE(world.prepareBase());
  ASSERT_TRUE(attack.prepare(world));
  ASSERT_EQ(world.box().run("sudo launchctl list > /dev/null").exitStatus, 0);
  if (!attack.userBefore.empty()) {
    world.box().run(attack.userBefore, sandbox::Identity{kUser, kUser, true});
  }
  sandbox::CommandResult dryRun;
  EXPECT_EQ(world.s().changesOfADryRun(&dryRun), std::vector<std::string>{}) << dryRun.stdoutText;
}

INSTANTIATE_TEST_SUITE_P(Attacks, TrustedState, testing::ValuesIn(attacks()),
                         [](const testing::TestParamInfo<Attack>& row) {
                           return std::string(row.param.id);
                         });

}  // namespace
}  // namespace validator_e2e
