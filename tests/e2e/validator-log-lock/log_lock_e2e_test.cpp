// The run log's lock is open to every local user. Attacked as such a user
// would (uid 1000 in the sandbox), the validator run as root still does its
// whole workflow and writes every line of its run log.
//
// Each case is one shell command in one sandbox (the sandbox has its own
// System V IPC namespace), compared with the same command without the
// attack. Waits in the commands end on events; `timeout` only guards
// against a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kest/log_target_default.h"
#include "tests/e2e/validator/validator_scenario.h"

namespace validator_e2e {
namespace {

constexpr char kPeer[] = "/run/log-lock-peer";
constexpr char kWindowValidator[] = "/run/kem-validator-creation-window";
constexpr char kStateFile[] = "/tmp/lock-state";
const std::string kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
const std::string kRunValidator = std::string("timeout 120 ") + kValidatorInSandbox + " -validator=e2e";
const std::string kRestartedRecord = e2eRecord("VeskRestarted", 1, 0);

std::string peer(const std::string& arguments) { return std::string(kPeer) + " " + arguments; }
std::string lockState() { return peer(std::string("state ") + kRunLog + " > " + kStateFile); }

struct Outcome {
  int exitStatus = -1;
  std::vector<LogLine> validatorLines;  // the validator's own, notices included
  std::vector<LogLine> peerLines;
  std::optional<std::string> record;
  bool loadedAtEnd = false;
  std::string lockState;
};

std::optional<std::string> readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

LogLine notice(std::string_view text) { return {0, "KEMValidator", std::string(text)}; }

class RunLogLockAttack : public testing::Test {
 protected:
  // The service installed in order but not loaded: the run repairs it by
  // loading it (exit 1), writes its record and logs on the way.
  std::unique_ptr<ValidatorScenario> makeWorld() {
    std::string problem;
    auto world = ValidatorScenario::create(&problem);
    EXPECT_TRUE(world) << problem;
    if (!world) return nullptr;
    auto& s = *world;
    const std::string plist = ValidatorScenario::servicePlist();
    const bool ready = s.sandbox().makeFolder(kSupportFolder) &&
                       s.sandbox().makeFolder(kKemClientFolder) &&
                       s.sandbox().makeFolder(kLaunchDaemons) &&
                       s.putProgram(kInstalledProgram, Program::kValid) &&
                       s.sandbox().makeFolder(kHookFolder) &&
                       s.putProgram(kHookProgram, Program::kValid) &&
                       s.putFile(kHookPlist, plist, 0644) &&
                       s.putFile(kInstalledPlist, plist, 0755) && putTool(s, "log-lock-peer", kPeer) &&
                       putTool(s, "kem-validator-creation-window", kWindowValidator);
    EXPECT_TRUE(ready) << "cannot prepare the sandbox";
    return ready ? std::move(world) : nullptr;
  }

  static bool putTool(ValidatorScenario& world, const char* name, const char* sandboxPath) {
    const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
    const auto bytes = readHostFile(std::string(binDir == nullptr ? "" : binDir) + "/" + name);
    return bytes && world.sandbox().writeFile(sandboxPath, *bytes, 0755);
  }

  // Runs the shell command as root in a fresh world; its exit status is the
  // validator's.
  Outcome run(const std::string& command) {
    Outcome outcome;
    auto world = makeWorld();
    if (!world) return outcome;
    outcome.exitStatus = world->sandbox().run(command).exitStatus;
    for (const LogLine& line : world->runLog()) {
      (line.component == "Peer" ? outcome.peerLines : outcome.validatorLines).push_back(line);
    }
    outcome.record = world->recordJson();
    outcome.loadedAtEnd = world->serviceLoadedInSystemDomain();
    outcome.lockState = world->sandbox().readFile(kStateFile).value_or("no state");
    return outcome;
  }

  // What the validator does and logs with nobody else near the lock.
  const Outcome& unattacked() {
    if (!unattacked_) unattacked_ = run(kRunValidator + "; status=$?; " + lockState() + "; exit $status");
    return *unattacked_;
  }

  void expectTheWholeRun(const Outcome& attacked, const std::vector<LogLine>& notices) {
    const Outcome& plain = unattacked();
    ASSERT_EQ(plain.exitStatus, 1) << "the unattacked run did not repair the service";
    EXPECT_EQ(plain.record, kRestartedRecord);
    EXPECT_EQ(plain.lockState, "no set\n") << "the run left its lock behind";
    EXPECT_EQ(attacked.exitStatus, plain.exitStatus);
    EXPECT_EQ(attacked.record, plain.record);
    EXPECT_TRUE(attacked.loadedAtEnd);
    std::vector<LogLine> expected = notices;
    expected.insert(expected.end(), plain.validatorLines.begin(), plain.validatorLines.end());
    EXPECT_EQ(attacked.validatorLines, expected);
  }

 private:
  std::optional<Outcome> unattacked_;
};

TEST_F(RunLogLockAttack, UserWhoMadeTheLockAndHoldsItForTheWholeRunHoldsNothingUp) {
  const Outcome attacked = run(
      kAsUser + peer(std::string("hold ") + kRunLog + " /tmp/peer-holds") + " & holder=$!; " +
      "i=0; while [ ! -e /tmp/peer-holds ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; " +
      kRunValidator + "; status=$?; " + lockState() + "; kill $holder; exit $status");
  // Every line is there, appended without the lock, after one line saying so.
  expectTheWholeRun(attacked, {notice(kest::kLockHeldNotice)});
  EXPECT_EQ(attacked.lockState, "users 1 lock 0\n")
      << "the holder still holds it, and the run's own count is gone";
}

TEST_F(RunLogLockAttack, StaleSetOfAPlainCreatorIsJoinedAndEveryLineLogged) {
  const Outcome attacked = run(kAsUser + peer(std::string("plain-create ") + kRunLog) + " && " +
                               kRunValidator + "; status=$?; " + lockState() + "; exit $status");
  expectTheWholeRun(attacked, {});
  EXPECT_EQ(attacked.lockState, "no set\n");
}

TEST_F(RunLogLockAttack, PeerJoiningInTheCreationWindowKeepsItsRecords) {
  const Outcome attacked = run(
      kAsUser + peer(std::string("join-in-window ") + kRunLog + " /tmp/go") + " & joiner=$!; " +
      "timeout 120 " + kWindowValidator + " -validator=e2e; status=$?; touch /tmp/go; " +
      "wait $joiner || status=100; " + lockState() + "; exit $status");
  expectTheWholeRun(attacked, {});
  EXPECT_EQ(attacked.peerLines, (std::vector<LogLine>{{4, "Peer", "peer record 1"},
                                                      {4, "Peer", "peer record 2"}}));
  // The peer left last; not the set's owner, it cannot remove it: a free,
  // unused set remains, which the next user simply joins.
  EXPECT_EQ(attacked.lockState, "users 0 lock 1\n");
}

// A lock taken without undo by a process that ended looks like one held
// for good: nothing any user cannot forge tells them apart. The second run
// spends its wait budget once and appends every line without the lock.
TEST_F(RunLogLockAttack, LockTakenWithoutUndoBetweenTwoRunsCostsTheSecondRunItsBudgetOnly) {
  const std::string twoRuns = kRunValidator + " > /dev/null; " +
                              std::string("%s") + kRunValidator + "; status=$?; " + lockState() +
                              "; exit $status";
  const auto withBetween = [&](const std::string& between) {
    std::string command = twoRuns;
    command.replace(command.find("%s"), 2, between);
    return command;
  };
  const Outcome plain = run(withBetween(""));
  const Outcome attacked =
      run(withBetween(kAsUser + peer(std::string("take-without-undo ") + kRunLog) + "; "));
  EXPECT_EQ(plain.exitStatus, 0) << "the second run finds the service the first one loaded";
  EXPECT_EQ(attacked.exitStatus, plain.exitStatus);
  EXPECT_EQ(attacked.record, plain.record);
  const LogLine firstRunsEnd{2, "KEMValidator", "Global Error Code:1"};
  auto secondRun = std::find(plain.validatorLines.begin(), plain.validatorLines.end(), firstRunsEnd);
  ASSERT_NE(secondRun, plain.validatorLines.end());
  std::vector<LogLine> expected(plain.validatorLines.begin(), secondRun + 1);
  expected.push_back(notice(kest::kLockHeldNotice));
  expected.insert(expected.end(), secondRun + 1, plain.validatorLines.end());
  EXPECT_EQ(attacked.validatorLines, expected);
  // Still taken; the user's count stays, as any process that ends without
  // leaving leaves it, and the run's own was given back.
  EXPECT_EQ(attacked.lockState, "users 1 lock 0\n");
}

}  // namespace
}  // namespace validator_e2e
