// A loaded service whose program was reinstalled is restarted, run for real
// as root in the sandbox: launchd runs a process of the file it started and
// never retries a job only run at load, so the run kickstarts the job, and
// the job runs the hook's program afterwards under a new process. A
// kickstart that fails is the run's failure.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "tests/e2e/validator/scenario_test.h"
#include "vocabulary/constants.h"
#include "vocabulary/run_log_levels.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;
// Expected at error level, and only in the rows whose exit status is not 20.
constexpr char kNotRestarted[] =
    "Program replaced from custom hook, but the service could not be restarted";

// How the job stands when the run begins.
enum class JobAtStart { kRunning, kCouldNotStart };

// The defaults describe a tampered program that is running and gets replaced and restarted. A row
// sets only what differs from that.
struct Row {
  const char* situation = "";
  Program installed = Program::kTampered;
  bool installedQuarantined = false;
  JobAtStart job = JobAtStart::kRunning;
  std::string faults;  // the simulator's one-shot answers
  // What the run must leave.
  int exitStatus = 20;
  // What the record says of the program as the run found it, before the reinstall: 0 for a missing
  // one, 2 for one that is there but not accepted.
  int isValidVesk = 2;
  // False where the kickstart fails. The hook's file is installed then too, but the process must
  // still be the one from before the run.
  bool runsTheHooksProgram = true;
};

// gtest finds this by argument-dependent lookup and prints the situation instead of the bytes of
// the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.situation; }

std::vector<Row> rows() {
  std::vector<Row> all;
  {
    Row r;
    r.situation = "tampered program running";
    all.push_back(r);
  }
  {
    Row r;
    r.situation = "run at load only program missing";
    r.installed = Program::kMissing;
    r.job = JobAtStart::kCouldNotStart;
    r.isValidVesk = 0;
    all.push_back(r);
  }
  {
    Row r;
    r.situation = "program quarantined and refused";
    // The signature is valid and only the quarantine mark is wrong, yet the record keeps the
    // default 2: a quarantined program counts as not valid.
    r.installed = Program::kValid;
    r.installedQuarantined = true;
    r.job = JobAtStart::kCouldNotStart;
    all.push_back(r);
  }
  {
    Row r;
    r.situation = "kickstart exits non-zero";
    r.faults = "system kickstart exit:5\n";
    r.exitStatus = 6;
    r.runsTheHooksProgram = false;
    all.push_back(r);
  }
  {
    Row r;
    r.situation = "kickstart prints an error and exits 0";
    // The exit status of this kickstart is 0, so the run can tell the failure only from the error
    // text. It must end with 6, just as for a non-zero exit.
    r.faults = "system kickstart stderr-error:Could not kickstart service \"" + kLabel +
               "\": 5: Input/output error:0\n";
    r.exitStatus = 6;
    r.runsTheHooksProgram = false;
    all.push_back(r);
  }
  return all;
}

class LoadedRestart : public ScenarioTest, public testing::WithParamInterface<Row> {
 protected:
  // The order matters: loading starts the program at once, so the files and the quarantine mark
  // must be in place first. The faults are armed last, for the run alone.
  void putWorld(const Row& r) {
    for (const char* folder : {kSupportFolder, kKemClientFolder, kLaunchDaemons, kHookFolder}) {
      ASSERT_TRUE(box().makeFolder(folder));
    }
    ASSERT_TRUE(s().putProgram(kHookProgram, Program::kValid));
    ASSERT_TRUE(s().putFile(kHookPlist, ValidatorScenario::servicePlist(), 0644));
    ASSERT_TRUE(s().putProgram(kInstalledProgram, r.installed));
    if (r.installedQuarantined) {
      const std::string mark = "0083;6a1f2b3c;Safari;";
      ASSERT_TRUE(
          box().setExtendedAttribute(kInstalledProgram, platform::kQuarantineAttributeName, mark));
    }
    // The plist runs the job at load only: launchd never tries it again.
    ASSERT_TRUE(s().putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755));
    ASSERT_EQ(box().run(std::string("launchctl load -wF ") + kInstalledPlist).exitStatus, 0);
    if (!r.faults.empty()) {
      ASSERT_TRUE(box().addFaults(r.faults));
    }
  }
  // Gives nullopt both when the job table cannot be read and when it lacks the label. The record
  // is copied out because the table is local to this call.
  std::optional<launchd_sim::JobRecord> job() {
    const auto table = box().jobTable("system");
    const auto* found = table ? table->find(kLabel) : nullptr;
    return found ? std::optional(*found) : std::nullopt;
  }
  // The inode the installed program's path names now.
  std::string installedInode() {
    const auto host = box().hostPathOf(kInstalledProgram);
    struct stat info {};
    // An empty string stands for a path that cannot be looked up; it equals no inode number, so
    // the comparison in the test fails.
    if (!host || stat(host->c_str(), &info) != 0) return {};
    return std::to_string(info.st_ino);
  }
};

// gtest needs names that are unique within the suite and made of letters, digits and underscores,
// so two situations must not differ in punctuation alone.
std::string rowName(const testing::TestParamInfo<Row>& param) {
  return testNameOf(param.param.situation);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoadedRestart, testing::ValuesIn(rows()), rowName);

TEST_P(LoadedRestart, ReinstalledProgramRunsUnderANewProcess) {
  const Row& r = GetParam();
  putWorld(r);
  const auto before = job();
  ASSERT_TRUE(before);
  // Checks the starting point, so that a process seen after the run cannot be mistaken for one
  // that the load had already started.
  if (r.job == JobAtStart::kRunning) {
    ASSERT_TRUE(before->pid) << "the old program runs";
  } else {
    ASSERT_FALSE(before->pid) << "launchd could not start it";
    ASSERT_EQ(before->lastExitStatus, 78);
  }

  const auto run = s().runValidator("-validator=e2e");
  EXPECT_EQ(run.exitStatus, r.exitStatus) << run.stderrText;
  const auto log = s().runLog();
  // The commands are the same in the failing rows: a failed kickstart is neither repeated nor
  // followed by an unload and a load.
  EXPECT_EQ(commandsRun(log), (std::vector<std::string>{kList, kKickstart, kUserList}));
  const auto lines = linesAmong(
      log, {"VESK already loaded", "Proceeding to install from custom hook", kNotRestarted});
  std::vector<LogLine> expected = {
      {validator::kZUNInfo, "KEMValidator", "VESK already loaded"},
      {validator::kZUNInfo, "KEMValidator", "Proceeding to install from custom hook"}};
  if (r.exitStatus != 20) expected.push_back({validator::kZUNError, "KEMValidator", kNotRestarted});
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(s().recordJson(), e2eRecord("VeskAlreadyLoaded", r.isValidVesk, 0)) << "one record";
  // Compared inside EXPECT_TRUE so that a failure does not print both programs. It holds in the
  // failing rows too: the copy is not taken back.
  EXPECT_TRUE(box().readFile(kInstalledProgram) == box().readFile(kHookProgram))
      << "not the hook's program";

  const auto after = job();
  ASSERT_TRUE(after) << "the job stays loaded";
  if (!r.runsTheHooksProgram) {
    EXPECT_EQ(after->pid, before->pid) << "the kickstart changed nothing";
    return;
  }
  ASSERT_TRUE(after->pid) << "not running";
  // Where launchd could not start the job, the earlier pid is empty and any pid passes. Where it
  // ran, the number must have changed.
  EXPECT_NE(after->pid, before->pid) << "the same process";
  const std::string& file = after->runningProgramFile;
  // The part after the colon is the inode of the file the process was started from; "1:42" would
  // give "42". The reinstalled file has to be that one, since the path alone would look the same
  // for the old process.
  EXPECT_EQ(file.substr(file.find(':') + 1), installedInode()) << "not from the hook's copy";
}

}  // namespace
}  // namespace validator_e2e
