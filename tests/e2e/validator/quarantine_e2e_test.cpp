// What real Macs do to a repaired daemon, run for real as root in the
// sandbox: launchd never starts a quarantined program, macOS 27 loads no
// quarantined plist, Background Task Management shows a notice for every
// new or changed daemon file and lets users switch an item off. The
// validator installs nothing quarantined, treats a quarantined program or
// plist as out of order, and writes only what its repair needs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "tests/e2e/validator/scenario_test.h"
#include "vocabulary/constants.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;
// What a browser or an archive utility leaves on a file it brought in.
constexpr char kQuarantineMark[] = "0083;6a1f2b3c;Safari;";

// The service as a daemon kept running: launchd starts it again when it
// could not run, as it retries a quarantined program every ten seconds.
std::string keptAlivePlist() {
  sandbox::JobPlistFields fields;
  fields.label = kLabel;
  fields.programArguments = {kInstalledProgram};
  fields.keepAlive = true;
  return sandbox::jobPlistXml(fields);
}

enum class InstalledPlist { kEqual, kMissing };

struct Row {
  const char* situation = "";
  const char* profile = "P5";
  // The world before the run.
  Program installed = Program::kValid;
  bool installedProgramQuarantined = false;
  InstalledPlist installedPlist = InstalledPlist::kEqual;
  bool installedPlistQuarantined = false;
  bool hookProgramQuarantined = false;
  bool hookPlistQuarantined = false;
  bool btmSwitchedOff = false;
  // launchd was asked to load the installed plist before the run (and did
  // whatever it does with it).
  bool loadedBefore = false;
  // What the run must leave.
  int exitStatus = 0;
  std::string record;
  // "Background Items Added" notices between the look before the run and
  // the one after it.
  std::size_t notices = 0;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.profile << ": " << row.situation; }

Row row(const char* situation, const char* profile = "P5") {
  Row r;
  r.situation = situation;
  r.profile = profile;
  return r;
}

// The run results after which the service must be running.
bool endsRunning(int exitStatus) {
  return exitStatus == 0 || exitStatus == 1 || exitStatus == 20 || exitStatus == 21;
}

// The installed program missing or tampered, the hook's quarantined.
Row hookProgramQuarantined(Program installed, const char* profile, std::size_t notices) {
  const bool missing = installed == Program::kMissing;
  Row r = row(missing ? "hook program quarantined, program missing"
                      : "hook program quarantined, program tampered",
              profile);
  r.installed = installed;
  r.hookProgramQuarantined = true;
  r.exitStatus = 20;
  r.record = e2eRecord("ServiceReplacedAndRestarted", missing ? 0 : 2, 0);
  r.notices = notices;
  return r;
}

Row installedProgramQuarantinedListedAs78(const char* profile, std::size_t notices) {
  Row r = row("valid installed program quarantined, job listed with status 78", profile);
  r.installedProgramQuarantined = true;
  r.loadedBefore = true;
  r.exitStatus = 20;
  r.record = e2eRecord("VeskAlreadyLoaded", 2, 0);
  r.notices = notices;
  return r;
}

Row inOrderAndRunning(const char* profile) {
  Row r = row("in order and running", profile);
  r.loadedBefore = true;
  r.exitStatus = 0;
  r.record = e2eRecord("VeskAlreadyLoaded", 1, 0);
  return r;
}

Row inOrderNotLoaded(const char* profile) {
  Row r = row("in order, not loaded", profile);
  r.exitStatus = 1;
  r.record = e2eRecord("VeskRestarted", 1, 0);
  return r;
}

Row btmSwitchedOff() {
  Row r = row("switched off in Background Task Management");
  r.btmSwitchedOff = true;
  r.exitStatus = 6;
  r.record = e2eRecord("VeskRestartFailed", 1, 0);
  return r;
}

Row installedPlistQuarantinedAndEqual() {
  Row r = row("installed plist quarantined and equal to the hook's", "P6");
  r.installedPlistQuarantined = true;
  r.loadedBefore = true;
  r.exitStatus = 21;
  r.record = e2eRecord("Able to load plist", 1, 0);
  r.notices = 1;
  return r;
}

Row hookPlistQuarantinedInstalledMissing() {
  Row r = row("hook plist quarantined, installed plist missing", "P6");
  r.installedPlist = InstalledPlist::kMissing;
  r.hookPlistQuarantined = true;
  r.exitStatus = 21;
  r.record = e2eRecord("Able to load plist", 1, 0);
  r.notices = 1;
  return r;
}

class QuarantineWorld : public ScenarioTest {
 protected:

  void quarantine(const char* path) {
    ASSERT_TRUE(box().setExtendedAttribute(path, platform::kQuarantineAttributeName,
                                           kQuarantineMark))
        << path;
  }
  void putWorld(const Row& r) {
    for (const char* folder : {kSupportFolder, kKemClientFolder, kLaunchDaemons, kHookFolder}) {
      ASSERT_TRUE(box().makeFolder(folder));
    }
    ASSERT_TRUE(s().putProgram(kHookProgram, Program::kValid));
    ASSERT_TRUE(s().putFile(kHookPlist, keptAlivePlist(), 0644));
    ASSERT_TRUE(s().putProgram(kInstalledProgram, r.installed));
    if (r.installedPlist == InstalledPlist::kEqual) {
      ASSERT_TRUE(s().putFile(kInstalledPlist, keptAlivePlist(), 0755));
    }
    if (r.hookProgramQuarantined) quarantine(kHookProgram);
    if (r.hookPlistQuarantined) quarantine(kHookPlist);
    if (r.installedProgramQuarantined) quarantine(kInstalledProgram);
    if (r.installedPlistQuarantined) quarantine(kInstalledPlist);
    std::string knobs = std::string("profile=") + r.profile + "\n";
    if (r.btmSwitchedOff) knobs += "btm_disposition." + kLabel + "=disabled\n";
    ASSERT_TRUE(box().setKnobs(knobs));
    if (r.loadedBefore) {
      ASSERT_EQ(box().run(std::string("launchctl load -wF ") + kInstalledPlist).exitStatus, 0);
    }
  }
  // Root's look at launchd: its job row, empty when the job is not listed.
  std::string jobRow() {
    const std::string listed = box().run("launchctl list").stdoutText;
    const std::string suffix = "\t" + kLabel;
    std::size_t start = 0;
    while (start < listed.size()) {
      std::size_t end = listed.find('\n', start);
      if (end == std::string::npos) end = listed.size();
      const std::string line = listed.substr(start, end - start);
      if (line.size() > suffix.size() && line.ends_with(suffix)) return line;
      start = end + 1;
    }
    return {};
  }
  std::size_t noticesSince(std::size_t journalEntries) {
    const auto journal = box().journal();
    std::size_t notices = 0;
    for (std::size_t i = journalEntries; i < journal.size(); ++i) {
      notices += static_cast<std::size_t>(
          std::count_if(journal[i].changes.begin(), journal[i].changes.end(),
                        [](const std::string& c) { return c.starts_with("btm notify "); }));
    }
    return notices;
  }
  bool quarantined(const char* path) {
    return box().extendedAttribute(path, platform::kQuarantineAttributeName).has_value();
  }
};

class QuarantineTable : public QuarantineWorld, public testing::WithParamInterface<Row> {};

TEST_P(QuarantineTable, RunEndsRunningUnquarantinedWithOnlyTheNoticesItsRepairCauses) {
  const Row& r = GetParam();
  putWorld(r);
  if (r.installedProgramQuarantined && r.loadedBefore) {
    ASSERT_EQ(jobRow(), "-\t78\t" + kLabel) << "launchd refused the quarantined program";
  }
  if (r.installedPlistQuarantined && r.loadedBefore) {
    ASSERT_EQ(jobRow(), "") << "macOS 27 did not load the quarantined plist";
  }
  // The look before the run: what Background Task Management knows then.
  (void)jobRow();
  const std::size_t before = box().journal().size();

  const auto run = s().runValidator("-validator=e2e");
  EXPECT_EQ(run.exitStatus, r.exitStatus) << run.stderrText;
  EXPECT_EQ(s().recordJson(), r.record);

  const std::string job = jobRow();
  if (endsRunning(r.exitStatus)) {
    const std::string pid = job.substr(0, job.find('\t'));
    EXPECT_TRUE(!pid.empty() && std::all_of(pid.begin(), pid.end(),
                                            [](unsigned char c) { return std::isdigit(c); }))
        << "not running: " << job;
    EXPECT_FALSE(quarantined(kInstalledProgram)) << "the installed program is quarantined";
    EXPECT_FALSE(quarantined(kInstalledPlist)) << "the installed plist is quarantined";
  } else {
    EXPECT_EQ(job, "") << "listed although the run failed";
  }
  EXPECT_EQ(noticesSince(before), r.notices);
  EXPECT_EQ(quarantined(kHookProgram), r.hookProgramQuarantined) << "the hook is left as it is";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuarantineTable,
    testing::Values(
        // Current macOS (the default profile): Background Task Management
        // shows a notice for each file a repair writes, and none otherwise.
        hookProgramQuarantined(Program::kMissing, "P5", 1),
        hookProgramQuarantined(Program::kTampered, "P5", 1),
        installedProgramQuarantinedListedAs78("P5", 1), inOrderAndRunning("P5"),
        inOrderNotLoaded("P5"), btmSwitchedOff(),
        // macOS 27.
        installedPlistQuarantinedAndEqual(), hookPlistQuarantinedInstalledMissing(),
        installedProgramQuarantinedListedAs78("P6", 1), inOrderAndRunning("P6"),
        // 10.10 to 10.15: quarantined programs refused, no notices yet.
        hookProgramQuarantined(Program::kMissing, "P2", 0),
        hookProgramQuarantined(Program::kTampered, "P2", 0),
        installedProgramQuarantinedListedAs78("P2", 0), inOrderAndRunning("P2")),
    [](const testing::TestParamInfo<Row>& param) {
      return testNameOf(std::string(param.param.profile) + "_" + param.param.situation);
    });

// A repaired service stays repaired: the next run finds it in order,
// changes nothing and causes no notice.
TEST_F(QuarantineWorld, RunAfterARepairChangesNothing) {
  for (const Row& r : {installedProgramQuarantinedListedAs78("P5", 1),
                       installedPlistQuarantinedAndEqual()}) {
    SCOPED_TRACE(r.situation);
    SetUp();
    putWorld(r);
    (void)jobRow();
    ASSERT_EQ(s().runValidator("-validator=e2e").exitStatus, r.exitStatus);
    (void)jobRow();
    const std::size_t before = box().journal().size();
    const auto second = s().runValidator("-validator=e2e");
    EXPECT_EQ(second.exitStatus, 0) << second.stderrText;
    EXPECT_EQ(s().recordJson(), e2eRecord("VeskAlreadyLoaded", 1, 0));
    (void)jobRow();
    EXPECT_EQ(noticesSince(before), 0u);
  }
}

}  // namespace
}  // namespace validator_e2e
