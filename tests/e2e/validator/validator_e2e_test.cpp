// Every path of the check-and-repair workflow, run for real: the built
// program as root in the sandbox, launchd played by the simulator, failures
// made by read-only binds and the simulator's failure switches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/validator/scenario_test.h"
#include "tests/support/sandbox/world_snapshot.h"
#include "vocabulary/constants.h"
#include "vocabulary/run_log_levels.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;

// Every line the workflow itself writes.
const std::vector<std::string> kWorkflowTexts = {
    "VESK already loaded",
    "Proceeding to install from custom hook",
    "KemClient Folder does not exist",
    "Failed to create KemClient Folder",
    "Proceeding to replace plist",
    "Failed to load vesk",
    "Failed to unload vesk for reloading",
    "Restarted vesk after replacing plist",
    "Proceeding to reinstate plist permissions",
    "Failed to load vesk after setting permissions to plist.",
    "Failed to unload vesk for reloading after setting permissions.",
    "Restarted vesk after replacing plist permissions",
    "Service is already loaded",
    "Vesk is unloaded. Proceeding to reload",
    "Service is restarted",
    "Service restart has failed",
    "Unable to reinstall from custom hook",
    "Proceeding to reload service after replacement",
    "Unable to reload service after replacement",
    "Able to reinstall from custom hook",
    "Program replaced from custom hook, but the service could not be restarted",
};

LogLine info(const char* text) { return {validator::kZUNInfo, "KEMValidator", text}; }
LogLine error(const char* text) { return {validator::kZUNError, "KEMValidator", text}; }

enum class Plist { kEqual, kDifferent, kMissing };

struct Row {
  const char* situation = "";
  // The world before the run.
  Program installed = Program::kValid;
  Program hookProgram = Program::kValid;
  bool hookPlist = true;
  Plist installedPlist = Plist::kEqual;
  mode_t plistMode = 0755;
  uid_t plistOwner = 0;
  bool loadedAtStart = false;
  bool kemClientFolder = true;
  std::string faults;                 // the simulator's one-shot failures
  std::vector<std::string> readOnly;  // sandbox paths bound read-only
  // What the run must leave.
  int exitStatus = 0;
  std::vector<LogLine> lines;
  std::optional<std::string> record;
  std::vector<std::string> commands;  // the cleanup's listing not included
  bool loadedAtEnd = false;
  bool programFromHook = false;  // the installed program is the hook's afterwards
  bool plistFromHook = false;    // the installed plist is the hook's afterwards
  mode_t plistModeAfter = 0755;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.situation; }

Row situation(const char* text) {
  Row row;
  row.situation = text;
  return row;
}

// Not loaded at the first look while launchd has the job: the first listing
// prints nothing.
constexpr char kFirstListingEmpty[] = "system list header-only\n";

std::vector<Row> rows() {
  std::vector<Row> all;
  const auto add = [&](Row row) { all.push_back(std::move(row)); };

  // Found loaded.
  {
    Row r = situation("loaded service valid");
    r.loadedAtStart = true;
    r.lines = {info("VESK already loaded")};
    r.record = e2eRecord("VeskAlreadyLoaded", 1, 0);
    r.commands = {kList};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    Row r = situation("loaded program missing hook plist missing");
    r.loadedAtStart = true;
    r.installed = Program::kMissing;
    r.hookPlist = false;
    r.exitStatus = 11;
    r.lines = {info("VESK already loaded"), info("Proceeding to install from custom hook")};
    r.record = e2eRecord("VeskAlreadyLoaded", 0, 1);
    r.commands = {kList};
    r.loadedAtEnd = true;
    r.plistFromHook = false;
    add(r);
  }
  {
    Row r = situation("loaded program ad hoc signed hook program tampered");
    r.loadedAtStart = true;
    r.installed = Program::kAdHoc;
    r.hookProgram = Program::kTampered;
    r.exitStatus = 11;
    r.lines = {info("VESK already loaded"), info("Proceeding to install from custom hook")};
    r.record = e2eRecord("VeskAlreadyLoaded", 2, 1);
    r.commands = {kList};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    Row r = situation("loaded program tampered reinstall copy failed");
    // A plist in order is not written again: this one differs, so its copy
    // is tried, into a folder that cannot take it.
    r.installedPlist = Plist::kDifferent;
    r.loadedAtStart = true;
    r.installed = Program::kTampered;
    r.readOnly = {kLaunchDaemons};
    r.exitStatus = 17;
    r.lines = {info("VESK already loaded"), info("Proceeding to install from custom hook")};
    r.record = e2eRecord("VeskAlreadyLoaded", 2, 0);
    r.commands = {kList};
    r.loadedAtEnd = true;
    r.programFromHook = true;
    add(r);
  }
  {
    Row r = situation("loaded program missing reinstalled and kickstarted");
    r.loadedAtStart = true;
    r.installed = Program::kMissing;
    r.installedPlist = Plist::kDifferent;
    r.exitStatus = 20;
    r.lines = {info("VESK already loaded"), info("Proceeding to install from custom hook")};
    r.record = e2eRecord("VeskAlreadyLoaded", 0, 0);
    r.commands = {kList, kKickstart};
    r.loadedAtEnd = true;
    r.programFromHook = true;
    r.plistFromHook = true;
    add(r);
  }
  {
    Row r = situation("loaded valid service with a different plist is left alone");
    r.loadedAtStart = true;
    r.installedPlist = Plist::kDifferent;
    r.plistMode = 0700;
    r.lines = {info("VESK already loaded")};
    r.record = e2eRecord("VeskAlreadyLoaded", 1, 0);
    r.commands = {kList};
    r.loadedAtEnd = true;
    r.plistModeAfter = 0700;
    add(r);
  }

  // Not loaded: the KemClient folder.
  {
    Row r = situation("KemClient folder missing and not created");
    r.kemClientFolder = false;
    r.installed = Program::kMissing;
    r.readOnly = {kSupportFolder};
    r.exitStatus = 19;
    r.lines = {error("KemClient Folder does not exist"),
               error("Failed to create KemClient Folder")};
    r.commands = {kList};
    add(r);
  }
  {
    Row r = situation("KemClient folder missing is created and the program reinstalled");
    r.installedPlist = Plist::kDifferent;
    r.kemClientFolder = false;
    r.installed = Program::kMissing;
    r.exitStatus = 20;
    r.lines = {error("KemClient Folder does not exist"),
               info("Proceeding to install from custom hook"),
               info("Proceeding to reload service after replacement"),
               error("Able to reinstall from custom hook")};
    r.record = e2eRecord("ServiceReplacedAndRestarted", 0, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    r.programFromHook = true;
    r.plistFromHook = true;
    add(r);
  }

  // Not loaded, service valid: the plist.
  {
    Row r = situation("hook plist and installed plist missing silent 15");
    r.hookPlist = false;
    r.installedPlist = Plist::kMissing;
    r.exitStatus = 15;
    r.commands = {kList};
    add(r);
  }
  {
    Row r = situation("hook plist missing and installed plist different silent 15");
    r.hookPlist = false;
    r.installedPlist = Plist::kDifferent;
    r.exitStatus = 15;
    r.commands = {kList};
    add(r);
  }
  {
    Row r = situation("plist different copy failed");
    r.installedPlist = Plist::kDifferent;
    r.readOnly = {kLaunchDaemons};
    r.exitStatus = 15;
    r.lines = {info("Proceeding to replace plist"), info("Failed to load vesk")};
    r.record = e2eRecord("PlistInvalid", 1, 0);
    r.commands = {kList};
    add(r);
  }
  {
    Row r = situation("plist replaced found loaded unload failed");
    r.installedPlist = Plist::kDifferent;
    r.loadedAtStart = true;
    r.faults = std::string(kFirstListingEmpty) + "system unload exit:1\n";
    r.exitStatus = 18;
    r.lines = {info("Proceeding to replace plist"), info("Failed to unload vesk for reloading")};
    r.record = e2eRecord("Unable to unload plist for reloading", 1, 0);
    r.commands = {kList, kList, kUnload};
    r.loadedAtEnd = true;
    r.plistFromHook = true;
    add(r);
  }
  {
    Row r = situation("plist replaced load failed");
    r.installedPlist = Plist::kDifferent;
    r.faults = "system load exit:1\n";
    r.exitStatus = 6;
    r.lines = {info("Proceeding to replace plist"), info("Failed to load vesk")};
    r.record = e2eRecord("VeskRestartFailed", 1, 0);
    r.commands = {kList, kList, kChown, kLoad};
    r.plistFromHook = true;
    add(r);
  }
  {
    Row r = situation("plist replaced and loaded");
    r.installedPlist = Plist::kDifferent;
    r.plistMode = 0600;
    r.exitStatus = 21;
    r.lines = {info("Proceeding to replace plist"), info("Restarted vesk after replacing plist")};
    r.record = e2eRecord("Able to load plist", 1, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    r.plistFromHook = true;
    r.plistModeAfter = 0600;  // permissions are looked at by a later run
    add(r);
  }
  {
    Row r = situation("plist missing replaced and loaded");
    r.installedPlist = Plist::kMissing;
    r.exitStatus = 21;
    r.lines = {info("Proceeding to replace plist"), info("Restarted vesk after replacing plist")};
    r.record = e2eRecord("Able to load plist", 1, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    r.plistFromHook = true;
    r.plistModeAfter = 0644;  // the hook plist's mode: the copy takes no mode
    add(r);
  }

  // Not loaded, plist equal: its permissions.
  {
    Row r = situation("permissions lacking change failed");
    r.plistMode = 0754;
    r.readOnly = {kInstalledPlist};
    r.exitStatus = 16;
    r.lines = {info("Proceeding to reinstate plist permissions"),
               info("Failed to load vesk after setting permissions to plist.")};
    r.record = e2eRecord("Unable to change permissions", 1, 0);
    r.commands = {kList};
    r.plistModeAfter = 0754;
    add(r);
  }
  {
    Row r = situation("permissions set found loaded unload failed");
    r.plistMode = 0700;
    r.loadedAtStart = true;
    r.faults = std::string(kFirstListingEmpty) + "system unload exit:1\n";
    r.exitStatus = 18;
    r.lines = {info("Proceeding to reinstate plist permissions"),
               info("Failed to unload vesk for reloading after setting permissions.")};
    r.record = e2eRecord("Unable to unload plist for reloading", 1, 0);
    r.commands = {kList, kList, kUnload};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    Row r = situation("permissions set load failed");
    r.plistMode = 0644;
    r.faults = "system load exit:1\n";
    r.exitStatus = 6;
    r.lines = {info("Proceeding to reinstate plist permissions"),
               info("Failed to load vesk after setting permissions to plist.")};
    r.record = e2eRecord("VeskRestartFailed", 1, 0);
    r.commands = {kList, kList, kChown, kLoad};
    add(r);
  }
  {
    Row r = situation("permissions set and loaded");
    r.plistMode = 0754;
    r.exitStatus = 22;
    r.lines = {info("Proceeding to reinstate plist permissions"),
               info("Restarted vesk after replacing plist permissions")};
    r.record = e2eRecord("Able to load plist", 1, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    Row r = situation("plist others may write is repaired and loaded");
    r.plistMode = 0777;
    r.exitStatus = 22;
    r.lines = {info("Proceeding to reinstate plist permissions"),
               info("Restarted vesk after replacing plist permissions")};
    r.record = e2eRecord("Able to load plist", 1, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    add(r);
  }

  // Not loaded, everything in order: the second look.
  {
    Row r = situation("in order loaded at the second look");
    r.loadedAtStart = true;
    r.faults = kFirstListingEmpty;
    r.lines = {error("Service is already loaded")};
    r.record = e2eRecord("VeskAlreadyLoaded", 1, 0);
    r.commands = {kList, kList};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    Row r = situation("in order reloaded with the plist owner made root");
    r.plistOwner = 501;
    r.exitStatus = 1;
    r.lines = {info("Vesk is unloaded. Proceeding to reload"), error("Service is restarted")};
    r.record = e2eRecord("VeskRestarted", 1, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    // The record tells the hook package is unusable although this path
    // never needs it.
    Row r = situation("in order reloaded with the hook program unsigned");
    r.hookProgram = Program::kUnsigned;
    r.exitStatus = 1;
    r.lines = {info("Vesk is unloaded. Proceeding to reload"), error("Service is restarted")};
    r.record = e2eRecord("VeskRestarted", 1, 1);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    add(r);
  }
  {
    Row r = situation("in order load failed");
    r.faults = "system load exit:1\n";
    r.exitStatus = 6;
    r.lines = {info("Vesk is unloaded. Proceeding to reload"), error("Service restart has failed")};
    r.record = e2eRecord("VeskRestartFailed", 1, 0);
    r.commands = {kList, kList, kChown, kLoad};
    add(r);
  }

  // Not loaded, program missing or not validly signed: reinstall.
  {
    Row r = situation("program missing hook program unsigned");
    r.installed = Program::kMissing;
    r.hookProgram = Program::kUnsigned;
    r.exitStatus = 11;
    r.lines = {info("Proceeding to install from custom hook"),
               error("Unable to reinstall from custom hook")};
    r.record = e2eRecord("serviceDoesNotExistOrSigningFailed", 0, 1);
    r.commands = {kList};
    add(r);
  }
  {
    Row r = situation("program ad hoc signed reinstall copy failed");
    // A plist in order is not written again: this one differs, so its copy
    // is tried, into a folder that cannot take it.
    r.installedPlist = Plist::kDifferent;
    r.installed = Program::kAdHoc;
    r.readOnly = {kLaunchDaemons};
    r.exitStatus = 17;
    r.lines = {info("Proceeding to install from custom hook"),
               error("Unable to reinstall from custom hook")};
    r.record = e2eRecord("VESK copy failed", 2, 0);
    r.commands = {kList};
    r.programFromHook = true;
    add(r);
  }
  {
    Row r = situation("program tampered reinstalled found loaded unload failed");
    r.installedPlist = Plist::kDifferent;
    r.installed = Program::kTampered;
    r.loadedAtStart = true;
    r.faults = std::string(kFirstListingEmpty) + "system unload exit:1\n";
    r.exitStatus = 18;
    r.lines = {info("Proceeding to install from custom hook"),
               info("Proceeding to reload service after replacement"),
               error("Unable to reload service after replacement")};
    r.record = e2eRecord("Unable to unload plist for reloading", 2, 0);
    r.commands = {kList, kList, kUnload};
    r.loadedAtEnd = true;
    r.programFromHook = true;
    r.plistFromHook = true;
    add(r);
  }
  {
    Row r = situation("program unsigned reinstalled load failed");
    r.installedPlist = Plist::kDifferent;
    r.installed = Program::kUnsigned;
    r.faults = "system load exit:1\n";
    r.exitStatus = 6;
    r.lines = {info("Proceeding to install from custom hook"),
               info("Proceeding to reload service after replacement"),
               error("Unable to reinstall from custom hook")};
    r.record = e2eRecord("VeskRestartFailed", 2, 0);
    r.commands = {kList, kList, kChown, kLoad};
    r.programFromHook = true;
    r.plistFromHook = true;
    add(r);
  }
  {
    Row r = situation("program missing reinstalled and loaded");
    r.installedPlist = Plist::kDifferent;
    r.installed = Program::kMissing;
    r.exitStatus = 20;
    r.lines = {info("Proceeding to install from custom hook"),
               info("Proceeding to reload service after replacement"),
               error("Able to reinstall from custom hook")};
    r.record = e2eRecord("ServiceReplacedAndRestarted", 0, 0);
    r.commands = {kList, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    r.programFromHook = true;
    r.plistFromHook = true;
    add(r);
  }
  {
    Row r = situation("program tampered reinstalled unloaded and loaded");
    r.installedPlist = Plist::kDifferent;
    r.installed = Program::kTampered;
    r.loadedAtStart = true;
    r.faults = kFirstListingEmpty;
    r.exitStatus = 20;
    r.lines = {info("Proceeding to install from custom hook"),
               info("Proceeding to reload service after replacement"),
               error("Able to reinstall from custom hook")};
    r.record = e2eRecord("ServiceReplacedAndRestarted", 2, 0);
    r.commands = {kList, kList, kUnload, kList, kChown, kLoad, kList};
    r.loadedAtEnd = true;
    r.programFromHook = true;
    r.plistFromHook = true;
    add(r);
  }
  return all;
}

class AllThePaths : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string problem;
    scenario_ = ValidatorScenario::create(&problem);
    ASSERT_TRUE(scenario_) << problem;
  }
  // `primed`: launchd is asked for its list once the world is laid out and
  // before the row's failures are armed, so that the simulator's first-call
  // bookkeeping is done before a test looks.
  void prepare(const Row& row, bool primed = false) {
    auto& s = *scenario_;
    const std::string hookPlist = ValidatorScenario::servicePlist();
    ASSERT_TRUE(s.sandbox().makeFolder(kSupportFolder));
    if (row.kemClientFolder) {
      ASSERT_TRUE(s.sandbox().makeFolder(kKemClientFolder));
    }
    ASSERT_TRUE(s.sandbox().makeFolder(kLaunchDaemons));
    ASSERT_TRUE(s.putProgram(kInstalledProgram, row.installed));
    ASSERT_TRUE(s.sandbox().makeFolder(kHookFolder));
    ASSERT_TRUE(s.putProgram(kHookProgram, row.hookProgram));
    if (row.hookPlist) {
      ASSERT_TRUE(s.putFile(kHookPlist, hookPlist, 0644));
    }
    if (row.installedPlist != Plist::kMissing) {
      const std::string installed =
          row.installedPlist == Plist::kEqual ? hookPlist : ValidatorScenario::servicePlist(1);
      ASSERT_TRUE(s.putFile(kInstalledPlist, installed, row.plistMode, row.plistOwner));
    }
    if (row.loadedAtStart) {
      ASSERT_TRUE(s.seedLoadedService());
    }
    if (primed) {
      const auto listing = s.sandbox().run("sudo launchctl list > /dev/null");
      ASSERT_EQ(listing.exitStatus, 0) << listing.stderrText;
    }
    if (!row.faults.empty()) {
      ASSERT_TRUE(s.sandbox().addFaults(row.faults));
    }
    for (const auto& path : row.readOnly) s.sandbox().bindReadOnly(path);
  }

  std::unique_ptr<ValidatorScenario> scenario_;
};

std::string rowName(const testing::TestParamInfo<Row>& param) {
  return testNameOf(param.param.situation);
}

INSTANTIATE_TEST_SUITE_P(Rows, AllThePaths, testing::ValuesIn(rows()), rowName);

TEST_P(AllThePaths, RunEndsAsTheRowSays) {
  const Row& row = GetParam();
  prepare(row);
  auto& s = *scenario_;
  const auto hookProgramBefore = s.sandbox().readFile(kHookProgram);
  const auto programBefore = s.sandbox().readFile(kInstalledProgram);
  const auto plistBefore = s.sandbox().readFile(kInstalledPlist);

  const auto run = s.runValidator("-validator=e2e");

  EXPECT_EQ(run.exitStatus, row.exitStatus) << run.stderrText;
  const auto log = s.runLog();
  EXPECT_EQ(linesAmong(log, kWorkflowTexts), row.lines);
  auto commands = row.commands;
  commands.push_back(kUserList);
  EXPECT_EQ(commandsRun(log), commands);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), error(("Global Error Code:" + std::to_string(row.exitStatus)).c_str()));
  EXPECT_EQ(s.recordJson(), row.record);
  EXPECT_EQ(s.serviceLoadedInSystemDomain(), row.loadedAtEnd);

  // Programs are megabytes: compared without printing them.
  const auto installedProgram = s.sandbox().readFile(kInstalledProgram);
  EXPECT_TRUE(installedProgram == (row.programFromHook ? hookProgramBefore : programBefore))
      << (row.programFromHook ? "not the hook's program" : "the program was changed");
  const auto installedPlist = s.sandbox().readFile(kInstalledPlist);
  EXPECT_EQ(installedPlist,
            row.plistFromHook ? std::optional(ValidatorScenario::servicePlist()) : plistBefore);
  if (installedPlist) {
    const auto facts = s.sandbox().fileFacts(kInstalledPlist);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->mode, row.plistModeAfter) << std::oct << facts->mode;
    const bool loadAttempted =
        std::find(row.commands.begin(), row.commands.end(), kChown) != row.commands.end();
    EXPECT_EQ(facts->uid, loadAttempted ? 0u : row.plistOwner);
  }
}

// The workflow's lines a dry run says the run would log.
std::vector<LogLine> foretoldLines(const std::string& report) {
  std::vector<LogLine> lines;
  const std::string heading = "The run would log (its own lines):\n";
  const auto start = report.find(heading);
  if (start == std::string::npos) return lines;
  std::istringstream section(report.substr(start + heading.size()));
  std::string line;
  while (std::getline(section, line) && !line.empty()) {
    for (const auto& [label, level] : {std::pair{"  [INFO] ", validator::kZUNInfo},
                                       std::pair{"  [ERROR] ", validator::kZUNError}}) {
      if (line.starts_with(label)) {
        lines.push_back({level, "KEMValidator", line.substr(std::string_view(label).size())});
      }
    }
  }
  return lines;
}

// A load or unload made to fail, or a place made read-only: what the dry run
// cannot know, since it tries no change.
bool failureInjected(const Row& row) {
  return !row.readOnly.empty() || row.faults.find(" load ") != std::string::npos ||
         row.faults.find(" unload ") != std::string::npos;
}

TEST_P(AllThePaths, DryRunForetellsTheRunAndChangesNothing) {
  const Row& row = GetParam();
  prepare(row, true);
  auto& s = *scenario_;
  sandbox::CommandResult dryRun;
  EXPECT_EQ(s.changesOfADryRun(&dryRun), std::vector<std::string>{}) << dryRun.stdoutText;

  const auto lines = foretoldLines(dryRun.stdoutText);
  if (failureInjected(row)) {
    // The same path, up to the failure the run would meet.
    if (!row.lines.empty()) {
      ASSERT_FALSE(lines.empty()) << dryRun.stdoutText;
      EXPECT_EQ(lines.front(), row.lines.front()) << dryRun.stdoutText;
    }
  } else {
    EXPECT_EQ(dryRun.exitStatus, row.exitStatus) << dryRun.stdoutText << dryRun.stderrText;
    EXPECT_EQ(lines, row.lines) << dryRun.stdoutText;
  }
}

// The dry run's world check is only worth something if it sees what a run
// changes: the same comparison around the real run names each change.
TEST(WorldSnapshotOfARun, NamesWhatTheRealRunChanged) {
  std::string problem;
  auto scenario = ValidatorScenario::create(&problem);
  ASSERT_TRUE(scenario) << problem;
  auto& s = *scenario;
  ASSERT_TRUE(s.sandbox().makeFolder(kKemClientFolder));
  ASSERT_TRUE(s.putProgram(kInstalledProgram, Program::kValid));
  ASSERT_TRUE(s.putProgram(kHookProgram, Program::kValid));
  ASSERT_TRUE(s.putFile(kHookPlist, ValidatorScenario::servicePlist(), 0644));
  ASSERT_TRUE(s.putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0754));
  ASSERT_EQ(s.sandbox().run("sudo launchctl list > /dev/null").exitStatus, 0);
  const auto before = sandbox::WorldSnapshot::of(s.sandbox());

  ASSERT_EQ(s.runValidator("-validator=e2e").exitStatus, 22);

  const auto named = before.differencesTo(sandbox::WorldSnapshot::of(s.sandbox()));
  const auto hasLine = [&](const std::string& start) {
    return std::any_of(named.begin(), named.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(hasLine(std::string(kInstalledPlist) + " changed mode"))
      << testing::PrintToString(named);
  EXPECT_TRUE(hasLine(std::string(kRecordFile) + " added")) << testing::PrintToString(named);
  EXPECT_TRUE(hasLine(std::string(kRunLog) + " added")) << testing::PrintToString(named);
  EXPECT_TRUE(hasLine("/var/tmp/launchd-sim/domain.system.plist changed content"))
      << testing::PrintToString(named);
}

}  // namespace
}  // namespace validator_e2e
