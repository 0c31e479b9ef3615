// The run log lives in /tmp, beside whatever every local user leaves there,
// and its lock is open to them all. One row per attack of such a user, each
// run for real in a sandbox of its own: the complete program as root, the
// attacker as uid 1000 (or, where it must be the console user, as nobody).
// Each row says what the user did, and what root must have kept and left
// untouched; every row also checks that the run ended as it does unattacked
// (exit status, record, last run-log line), within a bound far above what
// load can cause.
//
// Waits in the commands end on events (a file appears, a simulator command
// runs); the simulator's slow listing only keeps such an event observable.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kest/log_segments.h"
#include "kest/log_target_default.h"
#include "tests/e2e/validator/validator_scenario.h"

namespace validator_e2e {
namespace {

namespace fs = std::filesystem;

// The run log, and the start of its segments' names and of the names its
// neighbours give their files to look like them.
const std::string kLog = kRunLog;
const std::string kLogBase = kest::splitLogPath(kRunLog).base;
const std::string kInLogFolder = kest::splitLogPath(kRunLog).folder + "/";
const std::string kLogStem = kInLogFolder + kLogBase;

constexpr uid_t kUser = 1000;
constexpr uid_t kConsoleUser = kNobody;
constexpr const char* kConsoleHome = kNobodysHome;
constexpr char kPeer[] = "/run/log-lock-peer";
constexpr char kLockStateFile[] = "/run/lock-state";
// Far above what a loaded machine makes of a run that waits for nothing:
// a run held up by the attack (a lock wait that never ends, a walk of a
// crowded /tmp that runs out of memory or time) does not finish within it.
constexpr auto kRunBound = std::chrono::seconds(40);

const std::string kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

// A record line of somebody's earlier run.
const std::string kOldLine =
    "12/24/26 00:00:00:000 | [INFO] |  |  |  | Earlier |  |  | 1 | a line of an earlier run";
// The shell that makes the live file of root's past its 10 MiB limit.
const std::string kLiveFilePastItsLimit =
    "yes '" + kOldLine + "' | head -n 130000 > " + kLog + " && chmod 0666 " + kLog;
constexpr long kOldLines = 130000;  // 11.3 MB
// Waits until FILE exists (a hang guard of two minutes only).
std::string waitFor(const std::string& file) {
  return "i=0; while [ ! -e '" + file + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; ";
}
// Runs COMMAND as soon as the simulator's launchctl runs (the run's first
// listing, kept running for a while by the slow knob).
std::string onFirstListing(const std::string& command) {
  return "( i=0; while ! grep -qsx launchctl /proc/[0-9]*/comm && [ $i -lt 12000 ]; do sleep 0.01; "
         "i=$((i+1)); done; " +
         command + " ) & watcher=$!; ";
}
// A name of a segment of `daysAgo` days back, made by the sandbox's date.
std::string segmentNameDaysAgo(int daysAgo, const char* time) {
  return "\"" + kLogStem + " $(date -d @$(( $(date +%s) - " + std::to_string(daysAgo) +
         " * 86400 )) +%m-%d-%Y) " + time + ".log\"";
}

struct Outcome {
  int exitStatus = -1;
  std::string stderrText;
  std::chrono::steady_clock::duration took{};
  std::vector<LogLine> lines;
  std::string rawLog;
  std::optional<std::string> record;
  std::string lockState;
};

class World;

struct Attack {
  const char* name = "";
  // The sandbox's /tmp as a volume of its own of this size.
  const char* tmpSize = "256m";
  // Shell run before the run as root (root's own files), then as the
  // attacker; either may be empty.
  std::string rootBefore{};
  std::string userBefore{};
  std::string knobs{};
  // Shell around the run, as root; "{run}" stands for the validator.
  std::string around = "{run}";
  bool consoleUser = false;
  bool runLogKept = true;
  std::string lockStateAfter = "no set\n";
  std::function<void(const World&, const Outcome&)> expect{};
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

// One sandbox with a loaded, valid service: unattacked, a run changes
// nothing and ends with 0.
class World {
 public:
  explicit World(const Attack& attack) : attack_(attack) {}
  // The scenario's folder can be removed only once nothing is mounted in
  // it: the other way round every run left its whole folder behind.
  ~World() {
    if (!mountPoint_.empty()) umount2(mountPoint_.c_str(), MNT_DETACH);
    scenario_.reset();
  }

  void prepare() {
    std::string problem;
    scenario_ = ValidatorScenario::create(&problem);
    ASSERT_TRUE(scenario_) << problem;
    auto& s = scenario_->sandbox();
    const auto tmp = s.hostPathOf("/tmp");
    ASSERT_TRUE(tmp);
    fs::create_directories(*tmp);
    const std::string options = std::string("size=") + attack_.tmpSize + ",mode=1777";
    ASSERT_EQ(mount("tmpfs", tmp->c_str(), "tmpfs", 0, options.c_str()), 0);
    mountPoint_ = tmp->string();
    ASSERT_TRUE(scenario_->putLoadedValidService());
    const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
    std::ifstream peer(std::string(binDir == nullptr ? "" : binDir) + "/log-lock-peer",
                       std::ios::binary);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(s.writeFile(kPeer, std::string(std::istreambuf_iterator<char>(peer), {}), 0755));
    if (attack_.consoleUser) s.setConsoleUser(kConsoleUser, kConsoleHome);
    if (!attack_.knobs.empty()) {
      ASSERT_TRUE(s.setKnobs(std::string("seed_job.system=") + validator::kServiceLabel +
                             ";pid=4242;path=" + kInstalledPlist + "\n" + attack_.knobs));
    }
    for (const auto& [shell, identity] :
         {std::pair{attack_.rootBefore, sandbox::Identity::root()},
          std::pair{attack_.userBefore,
                    attack_.consoleUser ? sandbox::Identity{kConsoleUser, kConsoleUser, true}
                                        : sandbox::Identity{kUser, kUser, true}}}) {
      if (shell.empty()) continue;
      const auto done = s.run("set -e; " + shell, identity);
      ASSERT_EQ(done.exitStatus, 0) << shell << "\n" << done.stderrText;
    }
  }

  Outcome run() {
    std::string command = attack_.around;
    const std::string limited =
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer reserves terabytes of address space for itself.
        "";
#else
        // Far more than a run needs, far less than holding a crowded /tmp's
        // every entry takes.
        "ulimit -v 262144; ";
#endif
    command.replace(command.find("{run}"), 5,
                    "( " + limited + "timeout 120 " + kValidatorInSandbox + " -validator=e2e )");
    command = "start=$(date +%s%N); " + command +
              "; status=$?; end=$(date +%s%N); echo $((end - start)) > /run/took; " + kPeer +
              " state " + kLog + " > " + kLockStateFile + "; exit $status";
    Outcome outcome;
    const auto result = scenario_->sandbox().run(command);
    outcome.exitStatus = result.exitStatus;
    outcome.stderrText = result.stderrText;
    outcome.took = std::chrono::nanoseconds(
        std::stoll(scenario_->sandbox().readFile("/run/took").value_or("0")));
    outcome.lines = scenario_->runLog();
    outcome.rawLog = scenario_->sandbox().readFile(kRunLog).value_or("");
    outcome.record = scenario_->recordJson();
    outcome.lockState = scenario_->sandbox().readFile(kLockStateFile).value_or("no state");
    return outcome;
  }

  // Host path of a sandbox path below /tmp, /Library or the console home.
  fs::path host(const std::string& sandboxPath) const {
    return scenario_->sandbox().hostPathOf(sandboxPath).value_or(fs::path("/nonexistent-path"));
  }
  std::optional<sandbox::FileFacts> facts(const std::string& sandboxPath) const {
    return scenario_->sandbox().fileFacts(sandboxPath);
  }
  std::optional<std::string> read(const std::string& sandboxPath) const {
    return scenario_->sandbox().readFile(sandboxPath);
  }
  // The names of the run log's segments in /tmp and who owns each.
  std::vector<std::pair<std::string, uid_t>> segments() const {
    std::vector<std::pair<std::string, uid_t>> found;
    const auto parts = kest::splitLogPath(kRunLog);
    for (const auto& entry : fs::directory_iterator(mountPoint_)) {
      const std::string name = entry.path().filename().string();
      if (!kest::segmentTimeOf(parts, name)) continue;
      struct stat status {};
      if (lstat(entry.path().c_str(), &status) == 0) found.emplace_back(name, status.st_uid);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::vector<std::string> rootsSegments() const {
    std::vector<std::string> names;
    for (const auto& [name, owner] : segments()) {
      if (owner == 0) names.push_back(name);
    }
    return names;
  }
  // How many of the earlier run's lines root holds: in the live file and in
  // segments of its own.
  long oldLinesKept() const {
    long count = 0;
    std::vector<std::string> files = rootsSegments();
    files.push_back(kRunLogFileName);
    for (const std::string& name : files) {
      std::ifstream in(fs::path(mountPoint_) / name);
      for (std::string line; std::getline(in, line);) count += line == kOldLine ? 1 : 0;
    }
    return count;
  }

 private:
  const Attack& attack_;
  std::unique_ptr<ValidatorScenario> scenario_;
  std::string mountPoint_;
};

LogLine errorLine(const std::string& text) { return {2, "KEMValidator", text}; }
LogLine notice(std::string_view text) { return {0, "KEMValidator", std::string(text)}; }

void expectUntouched(const World& world, const std::string& path, uid_t owner,
                     const std::string& content) {
  const auto facts = world.facts(path);
  ASSERT_TRUE(facts) << path << " is gone";
  EXPECT_EQ(facts->uid, owner) << path;
  EXPECT_EQ(world.read(path), content) << path;
}

// A segmentation happened: root's segment holds the earlier lines, and the
// live file was emptied before this run's lines.
void expectSegmented(const World& world) {
  const auto made = world.rootsSegments();
  ASSERT_FALSE(made.empty()) << "no segment of root's";
  EXPECT_EQ(world.oldLinesKept(), kOldLines);
  const auto live = world.read(kRunLog);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->find(kOldLine), std::string::npos) << "the live file was not segmented";
}

const Attack kAttacks[] = {
    {
        .name = "OthersFilesNamedAfterTheLog",
        .rootBefore = kLiveFilePastItsLimit + "; echo mine > " + segmentNameDaysAgo(3, "01-00-00"),
        .userBefore = "echo notes > " + kLogStem + "-notes.txt; mkdir " + kLogStem + ".d; "
                      "echo data > " + kLogStem + ".d/data; "
                      "echo theirs > '" + kLogStem + " 01-01-2020 00-00-00.log'; "
                      "echo theirs > " +
                      segmentNameDaysAgo(0, "00-00-02"),
        .expect =
            [](const World& world, const Outcome&) {
              expectUntouched(world, kLogStem + "-notes.txt", kUser, "notes\n");
              expectUntouched(world, kLogStem + ".d/data", kUser, "data\n");
              expectUntouched(world, kLogStem + " 01-01-2020 00-00-00.log", kUser, "theirs\n");
              expectUntouched(world, kLogStem + " " + kest::dayTextAt(time(nullptr)) +
                                         " 00-00-02.log",
                              kUser, "theirs\n");
              expectSegmented(world);
              for (const auto& [name, owner] : world.segments()) {
                EXPECT_NE(world.read(kInLogFolder + name), "mine\n")
                    << "root's segment of three days ago was kept: retention did not run";
              }
            },
    },
    {
        .name = "FilesPlantedAtTheNextSecondsSegmentNames",
        .rootBefore = kLiveFilePastItsLimit + "; echo today > " + segmentNameDaysAgo(0, "00-00-01"),
        .userBefore = "now=$(date +%s); for i in $(seq 0 30); do "
                      ": > \"" + kLogStem + " $(date -d @$((now + i)) '+%m-%d-%Y %H-%M-%S').log\"; "
                      "done",
        .expect =
            [](const World& world, const Outcome&) {
              for (const auto& [name, owner] : world.segments()) {
                if (owner == 0) continue;
                EXPECT_EQ(owner, kUser) << name;
                EXPECT_EQ(world.read(kInLogFolder + name), "") << name << ": root wrote into it";
              }
              EXPECT_EQ(world.segments().size() - world.rootsSegments().size(), 31u)
                  << "a planted file was removed";
              EXPECT_EQ(world.oldLinesKept(), kOldLines) << "lines of the earlier run are lost";
              const auto mine = world.rootsSegments();
              EXPECT_NE(std::find_if(mine.begin(), mine.end(),
                                     [&](const std::string& name) {
                                       return world.read(kInLogFolder + name) == "today\n";
                                     }),
                        mine.end())
                  << "root's earlier segment of today was removed";
            },
    },
    {
        .name = "CrowdedTmpIsNeitherWalkedNorHeldInMemory",
        .rootBefore = kLiveFilePastItsLimit,
        .userBefore = "mkdir /tmp/crowd " + kLogStem +
                      ".crowd; cd /tmp/crowd; seq 1 150000 | xargs touch; cd " + kLogStem +
                      ".crowd; seq 1 50000 | xargs touch; cd /tmp; "
                      "seq -f '" + kLogBase + "-%g' 1 20000 | xargs touch",
        .expect =
            [](const World& world, const Outcome&) {
              expectSegmented(world);
              auto count = [&](const std::string& folder) {
                const auto host = world.host(folder);
                return std::distance(fs::directory_iterator(host), fs::directory_iterator());
              };
              EXPECT_EQ(count("/tmp/crowd"), 150000);
              EXPECT_EQ(count(kLogStem + ".crowd"), 50000);
              EXPECT_TRUE(world.facts(kLogStem + "-20000"));
            },
    },
    {
        // Whether root, following the link, found a file there would decide
        // whether the run log is segmented: the user would learn whether a
        // path in a root-only folder exists.
        .name = "LevelMarkerLinkedIntoARootOnlyFolder",
        .rootBefore = kLiveFilePastItsLimit +
                      "; mkdir -m 0700 /Library/Rooted; echo secret > /Library/Rooted/secret",
        .userBefore = std::string("mkdir -p ") + kConsoleHome + "/Library/Logs; ln -s " +
                      "/Library/Rooted/secret " + kConsoleHome + "/Library/Logs/wex.trace",
        .consoleUser = true,
        .expect =
            [](const World& world, const Outcome&) {
              expectSegmented(world);
              expectUntouched(world, "/Library/Rooted/secret", 0, "secret\n");
            },
    },
    {
        // A marker the console user may rightly leave raises the threshold to
        // 50 MiB; the copy stays bounded all the same.
        .name = "LevelMarkerOfTheConsoleUserAndALiveFilePastTheCopyBound",
        .rootBefore = "yes '" + kOldLine + "' | head -c 73400320 > " + kLog,
        .userBefore = std::string("mkdir -p ") + kConsoleHome + "/Library/Logs; echo > " +
                      kConsoleHome + "/Library/Logs/wex.trace",
        .consoleUser = true,
        .expect =
            [](const World& world, const Outcome&) {
              const auto made = world.rootsSegments();
              ASSERT_EQ(made.size(), 1u);
              EXPECT_EQ(fs::file_size(world.host(kInLogFolder + made[0])),
                        static_cast<std::uintmax_t>(kest::kSegmentCopyCeiling));
              EXPECT_LT(fs::file_size(world.host(kRunLog)), 1u << 20) << "not emptied";
            },
    },
    {
        .name = "KeeplogsOfAnotherUser",
        .rootBefore = kLiveFilePastItsLimit + "; echo mine > " + segmentNameDaysAgo(3, "01-00-00"),
        .userBefore = "printf keeplogs > /tmp/wex.trace",
        .expect =
            [](const World& world, const Outcome&) {
              expectUntouched(world, "/tmp/wex.trace", kUser, "keeplogs");
              expectSegmented(world);
              for (const auto& name : world.rootsSegments()) {
                EXPECT_NE(world.read(kInLogFolder + name), "mine\n")
                    << "retention was switched off";
              }
            },
    },
    {
        // A second name for a file of root's that starts with "keeplogs"
        // (made as macOS lets any user make it) is not root's word.
        .name = "KeeplogsFromASecondNameOfRootsFile",
        .rootBefore = kLiveFilePastItsLimit + "; echo mine > " + segmentNameDaysAgo(3, "01-00-00") +
                      "; printf 'keeplogs\\0' > /tmp/roots-file; ln /tmp/roots-file /tmp/wex.trace",
        .expect =
            [](const World& world, const Outcome&) {
              expectUntouched(world, "/tmp/roots-file", 0, std::string("keeplogs\0", 9));
              expectSegmented(world);
              for (const auto& name : world.rootsSegments()) {
                EXPECT_NE(world.read("/tmp/" + name), "mine\n") << "retention was switched off";
              }
            },
    },
    {
        // A marker that is a second name of a root-only file would tell the
        // user, by the threshold, that the file exists.
        .name = "LevelMarkerThatIsASecondNameOfAnotherFile",
        .rootBefore = kLiveFilePastItsLimit + std::string("; mkdir -p ") + kConsoleHome +
                      "/Library/Logs; echo secret > " + kConsoleHome + "/secret; chmod 0600 " +
                      kConsoleHome + "/secret; chown -R 65534 " + kConsoleHome + "/Library; ln " +
                      kConsoleHome + "/secret " + kConsoleHome + "/Library/Logs/wex.trace",
        .consoleUser = true,
        .expect =
            [](const World& world, const Outcome&) {
              expectSegmented(world);
              expectUntouched(world, std::string(kConsoleHome) + "/secret", 0, "secret\n");
            },
    },
    {
        // /tmp is full from before the run until its first listing, which
        // the simulator keeps running for a while; the live file's last page
        // has room for part of a line only.
        .name = "TmpFullForAWhile",
        .tmpSize = "8m",
        .rootBefore = "yes '" + kOldLine + "' | head -c 4089 > " + kLog + "; "
                      "echo >> " + kLog + "; chmod 0666 " + kLog,
        .userBefore = "dd if=/dev/zero of=/tmp/filler bs=4096 2> /dev/null || true",
        .knobs = "list_mode.system=slow:3\n",
        .around = onFirstListing("rm -f /tmp/filler") + "{run}; status=$?; wait $watcher; " +
                  "(exit $status)",
        .expect =
            [](const World& world, const Outcome& outcome) {
              EXPECT_FALSE(world.facts("/tmp/filler"));
              const auto result = std::find(outcome.lines.begin(), outcome.lines.end(),
                                            LogLine{4, "KEMValidator", "Terminal result recieved"});
              EXPECT_NE(result, outcome.lines.end()) << "nothing after the volume had room again";
              EXPECT_EQ(outcome.lines.back(), errorLine("Global Error Code:0"));
              std::istringstream lines(outcome.rawLog);
              for (std::string line; std::getline(lines, line);) {
                std::size_t stamps = 0;
                for (std::size_t at = line.find(" | ["); at != std::string::npos;
                     at = line.find(" | [", at + 1)) {
                  ++stamps;
                }
                EXPECT_LE(stamps, 1u) << "two records on one line: " << line;
              }
            },
    },
    {
        // Any zero-op semop names its process as the lock's last operator;
        // that process then ends. The lock stays the holder's.
        .name = "LockHeldAndItsLastOperatorForgedDead",
        .around = kAsUser + kPeer + " hold " + kLog + " /tmp/peer-holds & holder=$!; " +
                  waitFor("/tmp/peer-holds") + kAsUser + kPeer + " stamp " + kLog + "; " +
                  "{run}; status=$?; " + kPeer + " state " + kLog + " > /run/held-state; " +
                  "kill $holder; wait $holder; (exit $status)",
        // The holder ended without leaving: its count stays, its lock is undone.
        .lockStateAfter = "users 1 lock 1\n",
        .expect =
            [](const World& world, const Outcome& outcome) {
              EXPECT_EQ(world.read("/run/held-state"), "users 1 lock 0\n")
                  << "the holder's lock was taken, or the run kept its count";
              EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(),
                                  notice(kest::kLockHeldNotice)),
                        outcome.lines.end());
            },
    },
    {
        .name = "UserCountedIntoRootsSetWithoutUndo",
        .knobs = "list_mode.system=slow:3\n",
        .around = onFirstListing(kAsUser + kPeer + " count-in " + kLog) +
                  "{run}; status=$?; wait $watcher; (exit $status)",
        // The user's unit keeps the set, as any user's does; root's is given back.
        .lockStateAfter = "users 1 lock 1\n",
        .expect = [](const World&, const Outcome&) {},
    },
    {
        .name = "RunLogNameSquattedByAFolder",
        .userBefore = "mkdir " + kLog + "; echo theirs > " + kLog + "/inside",
        .runLogKept = false,
        .expect =
            [](const World& world, const Outcome&) {
              expectUntouched(world, kLog + "/inside", kUser, "theirs\n");
            },
    },
    {
        .name = "RunLogNameSquattedByAFifo",
        .userBefore = "mkfifo -m 0666 " + kLog,
        .runLogKept = false,
        .expect =
            [](const World& world, const Outcome&) {
              const auto facts = world.facts(kRunLog);
              ASSERT_TRUE(facts);
              EXPECT_EQ(facts->uid, kUser);
              struct stat status {};
              ASSERT_EQ(lstat(world.host(kRunLog).c_str(), &status), 0);
              EXPECT_TRUE(S_ISFIFO(status.st_mode));
            },
    },
    {
        .name = "RunLogNameSquattedByALinkToRootsFile",
        .rootBefore = "echo precious > /Library/victim; chmod 0600 /Library/victim",
        .userBefore = "ln -s /Library/victim " + kLog,
        .runLogKept = false,
        .expect =
            [](const World& world, const Outcome&) {
              expectUntouched(world, "/Library/victim", 0, "precious\n");
              const auto facts = world.facts(kRunLog);
              ASSERT_TRUE(facts);
              EXPECT_TRUE(facts->isSymlink);
              EXPECT_EQ(world.facts("/Library/victim")->mode, 0600u);
            },
    },
};

class RunLogNeighbours : public testing::TestWithParam<Attack> {};

TEST_P(RunLogNeighbours, RootKeepsItsOwnLeavesTheUsersAndFinishesTheRun) {
  const Attack& attack = GetParam();
  World world(attack);
  ASSERT_NO_FATAL_FAILURE(world.prepare());
  const Outcome outcome = world.run();

  EXPECT_EQ(outcome.exitStatus, 0) << outcome.stderrText;
  EXPECT_EQ(outcome.record, e2eRecord("VeskAlreadyLoaded", 1, 1));
  EXPECT_LT(outcome.took, kRunBound);
  EXPECT_EQ(outcome.lockState, attack.lockStateAfter) << "the run's lock, after it";
  const std::string unopenable = "Log file " + kLog + " cannot be opened";
  if (attack.runLogKept) {
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), errorLine("Global Error Code:0"));
    EXPECT_EQ(outcome.stderrText.find(unopenable), std::string::npos) << outcome.stderrText;
  } else {
    const auto first = outcome.stderrText.find(unopenable);
    ASSERT_NE(first, std::string::npos) << "nothing said on standard error";
    EXPECT_EQ(outcome.stderrText.find(unopenable, first + 1), std::string::npos)
        << "said more than once: " << outcome.stderrText;
  }
  attack.expect(world, outcome);
}

INSTANTIATE_TEST_SUITE_P(Attacks, RunLogNeighbours, testing::ValuesIn(kAttacks),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace validator_e2e
