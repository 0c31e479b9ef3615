#include "validator/dry_run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/launch_control.h"
#include "vocabulary/constants.h"

namespace validator {
namespace {

struct Situation {
  const char* name = "";
  bool present = true;
  bool inOrder = true;
  bool foldersToTakeBack = false;
  bool staleTemporaries = false;
  bool restartPending = false;
  bool signedProgram = true;
  int hookCheck = 0;
  bool unloaded = false;
  bool folderExists = true;
  int plistDiffers = 0;
  bool lacksPermissions = false;
  bool writableByOthers = false;
  bool pipeFails = false;
  // What the dry run must report.
  std::vector<std::string> changes;
  RunResult result = 0;
  const char* recordedStatus = nullptr;  // null: no record
};

// The installed service as a situation describes it. Every change succeeds
// and is counted: the dry run must never make one, and the real run's
// answers with all changes succeeding are what the dry run foretells.
class FixedWorld final : public WorkflowPrimitives {
 public:
  explicit FixedWorld(const Situation& situation) : s_(situation) {}

  bool serviceExecutableExists() override { return s_.present; }
  bool serviceFoldersNeedTakingBack() override { return s_.foldersToTakeBack; }
  bool takeBackServiceFolders() override { return changed() == 0; }
  bool staleTemporariesPresent() override { return s_.staleTemporaries; }
  void removeStaleTemporaries() override { (void)changed(); }
  bool serviceExecutableInOrder() override { return s_.inOrder; }
  bool serviceExecutableSigned() override { return s_.signedProgram; }
  int checkCustomHookPackage() override { return s_.hookCheck; }
  bool isServiceUnloaded() override {
    if (s_.pipeFails) throw std::runtime_error("popen() failed!");
    return s_.unloaded;
  }
  bool kemClientFolderExists() override { return s_.folderExists; }
  int plistDiffersFromHook() override { return s_.plistDiffers; }
  bool plistLacksRequiredPermissions() override { return s_.lacksPermissions; }
  bool plistWritableByGroupOrOthers() override { return s_.writableByOthers; }

  RunResult loadService() override { return changed(); }
  RunResult unloadService() override { return changed(); }
  RunResult kickstartService() override { return changed(); }
  bool restartPending() override { return s_.restartPending; }
  bool markRestartPending() override { return changed() == 0; }
  void clearRestartPending() override { (void)changed(); }
  RunResult createKemClientFolder() override { return changed(); }
  RunResult replacePlistFromHook() override { return changed(); }
  RunResult restorePlistPermissions() override { return changed(); }
  RunResult reinstallFromCustomHook() override { return changed(); }
  void writeAnalyticsRecord(const ValidatorAnalytics& analytics) override {
    ++changes;
    records.push_back(analytics);
  }
  void logLine(int level, std::string_view text) override {
    ++changes;
    lines.push_back({level, std::string(text)});
  }

  int changes = 0;
  std::vector<ValidatorAnalytics> records;
  std::vector<DryRunLine> lines;

 private:
  RunResult changed() {
    ++changes;
    return 0;
  }
  Situation s_;
};

Situation named(const char* name) {
  Situation situation;
  situation.name = name;
  return situation;
}

std::vector<Situation> situations() {
  std::vector<Situation> all;
  {
    Situation s = named("loaded and valid");
    s.recordedStatus = kStatusVeskAlreadyLoaded;
    all.push_back(s);
  }
  {
    Situation s = named("loaded and valid with a killed run's temporaries");
    s.staleTemporaries = true;
    s.changes = {"remove the temporaries a killed run left"};
    s.recordedStatus = kStatusVeskAlreadyLoaded;
    all.push_back(s);
  }
  {
    Situation s = named("loaded with the product's folders to take back");
    s.foldersToTakeBack = true;
    s.changes = {"take back the product's own folders"};
    s.recordedStatus = kStatusVeskAlreadyLoaded;
    all.push_back(s);
  }
  {
    Situation s = named("loaded and program missing");
    s.present = false;
    s.signedProgram = false;
    s.changes = {"note that the job must be restarted",
                 "reinstall the service from the custom hook package",
                 "restart the service's job from the program now installed",
                 "remove the note that the job must be restarted"};
    s.result = kResultReinstalled;
    s.recordedStatus = kStatusVeskAlreadyLoaded;
    all.push_back(s);
  }
  {
    Situation s = named("loaded and program out of order with the hook package unusable");
    s.inOrder = false;
    s.hookCheck = 2;
    s.result = kResultHookPackageUnusable;
    s.recordedStatus = kStatusVeskAlreadyLoaded;
    all.push_back(s);
  }
  {
    Situation s = named("not loaded and in order");
    s.unloaded = true;
    s.changes = {"load the service"};
    s.result = kResultServiceRestarted;
    s.recordedStatus = kStatusVeskRestarted;
    all.push_back(s);
  }
  {
    Situation s = named("not loaded with the KemClient folder and the program missing");
    s.unloaded = true;
    s.folderExists = false;
    s.present = false;
    s.signedProgram = false;
    s.changes = {"create the KemClient folder",
                 "reinstall the service from the custom hook package", "load the service"};
    s.result = kResultReinstalled;
    s.recordedStatus = kStatusServiceReplacedAndRestarted;
    all.push_back(s);
  }
  {
    Situation s = named("not loaded with a different plist");
    s.unloaded = true;
    s.plistDiffers = 1;
    s.changes = {"replace the installed plist with the hook package's", "load the service"};
    s.result = kResultPlistReplaced;
    s.recordedStatus = kStatusAbleToLoadPlist;
    all.push_back(s);
  }
  {
    Situation s = named("not loaded with a plist others may write");
    s.unloaded = true;
    s.writableByOthers = true;
    s.changes = {"restore the installed plist's permissions", "load the service"};
    s.result = kResultPermissionsRestored;
    s.recordedStatus = kStatusAbleToLoadPlist;
    all.push_back(s);
  }
  {
    Situation s = named("not loaded with both plists missing");
    s.unloaded = true;
    s.hookCheck = 1;
    s.plistDiffers = 1;
    s.result = kResultPlistCopyFailed;
    all.push_back(s);
  }
  {
    Situation s = named("launchd listing cannot be run");
    s.pipeFails = true;
    s.result = kResultUsageOrKemClientFolder;
    all.push_back(s);
  }
  return all;
}

std::string nameOf(const testing::TestParamInfo<Situation>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class DryRun : public testing::TestWithParam<Situation> {};

INSTANTIATE_TEST_SUITE_P(Situations, DryRun, testing::ValuesIn(situations()), nameOf);

TEST_P(DryRun, ForetellsTheRunAndChangesNothing) {
  const Situation& situation = GetParam();
  FixedWorld world(situation);
  const DryRunReport report = dryRunWorkflow("dry", world);

  EXPECT_EQ(world.changes, 0);
  EXPECT_EQ(report.result, situation.result);
  std::vector<std::string> changes;
  for (const auto& step : report.steps) changes.push_back(step.change);
  auto expected = situation.changes;
  if (situation.recordedStatus != nullptr) expected.push_back("write the analytics record");
  expected.push_back("as uid 1, unload a user-level copy of the service when one is listed");
  EXPECT_EQ(changes, expected);
  // Only a take-back changes what the questions after it would find.
  EXPECT_EQ(report.caveats.empty(), !situation.foldersToTakeBack);
  ASSERT_EQ(report.record.has_value(), situation.recordedStatus != nullptr);
  if (report.record) {
    EXPECT_EQ(report.record->currentServiceStatus, situation.recordedStatus);
    EXPECT_EQ(report.record->validator, "dry");
  }
}

// The dry run decides by the run's own workflow: with every change
// succeeding, the real run ends as the dry run said, with the same lines and
// the same record.
TEST_P(DryRun, AgreesWithTheRunWhoseChangesSucceed) {
  const Situation& situation = GetParam();
  FixedWorld lookedAt(situation);
  const DryRunReport report = dryRunWorkflow("dry", lookedAt);
  FixedWorld changed(situation);
  const RunResult result = runValidatorWorkflowCatchingPipeError("dry", changed);

  EXPECT_EQ(report.result, result);
  ASSERT_EQ(report.lines.size(), changed.lines.size());
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    EXPECT_EQ(report.lines[i].level, changed.lines[i].level);
    EXPECT_EQ(report.lines[i].text, changed.lines[i].text);
  }
  ASSERT_EQ(report.record.has_value(), changed.records.size() == 1);
  if (report.record) {
    EXPECT_EQ(report.record->currentServiceStatus, changed.records[0].currentServiceStatus);
    EXPECT_EQ(report.record->isValidVESK, changed.records[0].isValidVESK);
    EXPECT_EQ(report.record->isValidCustomHookPackage, changed.records[0].isValidCustomHookPackage);
  }
}

TEST(DryRunReportText, NamesEveryFactLineChangeRecordAndResult) {
  Situation situation = named("not loaded with a different plist");
  situation.unloaded = true;
  situation.plistDiffers = 1;
  FixedWorld world(situation);
  const std::string text = formatDryRunReport(dryRunWorkflow("dry", world));

  for (const std::string& expected : {
           "root's launchd lists the service (" + serviceListingCommand() + "): no",
           std::string("installed plist missing or not the hook package's: yes"),
           std::string("[INFO] Proceeding to replace plist"),
           std::string("1. replace the installed plist with the hook package's"),
           std::string("2. load the service"),
           "       " + loadServiceCommand(),
           std::string("\"currentServiceStatus\":\"Able to load plist\""),
           std::string("Run result: 21"),
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace validator
