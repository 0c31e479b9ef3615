#include "validator/workflow.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vocabulary/constants.h"
#include "vocabulary/run_log_levels.h"
#include "vocabulary/run_result.h"

namespace validator {
namespace {

// What the world answers, in the order the workflow may ask.
struct World {
  bool present = true;
  bool foldersToTakeBack = false;
  bool tookBack = true;
  bool staleTemporaries = false;
  bool restartPending = false;
  bool programInOrder = true;  // owner, mode and quarantine
  bool signedProgram = true;
  int hookCheck = 0;
  std::deque<bool> unloadedAnswers;  // one per launchd listing, in order
  bool folderExists = true;
  RunResult createFolder = 0;
  int plistDiffers = 0;
  RunResult replacePlist = 0;
  bool lacksPermissions = false;
  bool writableByOthers = false;
  RunResult restorePermissions = 0;
  RunResult reinstall = 0;
  RunResult load = 0;
  RunResult unload = 0;
  RunResult kickstart = 0;
  int pipeFailsAtListing = 0;  // the listing (1 the first) whose pipe cannot be opened
};

struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* out) {
  *out << "[" << line.level << "] " << line.text;
}

struct Record {
  std::string status;
  int isValidVESK;
  int isValidCustomHookPackage;
};

// Answers from the World and writes down every call, line and record.
class RecordingPrimitives final : public WorkflowPrimitives {
 public:
  explicit RecordingPrimitives(World world) : world_(std::move(world)) {}

  bool serviceExecutableExists() override { return note("exists", world_.present); }
  bool serviceFoldersNeedTakingBack() override {
    return note("take back?", world_.foldersToTakeBack);
  }
  bool takeBackServiceFolders() override { return note("take back", world_.tookBack); }
  bool staleTemporariesPresent() override { return note("stale?", world_.staleTemporaries); }
  void removeStaleTemporaries() override { calls.push_back("tidy"); }
  bool serviceExecutableInOrder() override { return note("in order?", world_.programInOrder); }
  bool serviceExecutableSigned() override { return note("signed", world_.signedProgram); }
  int checkCustomHookPackage() override { return note("hook", world_.hookCheck); }
  bool isServiceUnloaded() override {
    calls.push_back("unloaded?");
    if (world_.pipeFailsAtListing == ++listings_) throw std::runtime_error("popen() failed!");
    if (world_.unloadedAnswers.empty()) {
      ADD_FAILURE() << "launchd asked more often than the row expects";
      return true;
    }
    const bool answer = world_.unloadedAnswers.front();
    world_.unloadedAnswers.pop_front();
    return answer;
  }
  RunResult loadService() override { return note("load", world_.load); }
  RunResult unloadService() override { return note("unload", world_.unload); }
  RunResult kickstartService() override { return note("kickstart", world_.kickstart); }
  bool restartPending() override { return note("pending?", world_.restartPending); }
  bool markRestartPending() override { return note("mark", true); }
  void clearRestartPending() override { calls.push_back("clear"); }
  bool kemClientFolderExists() override { return note("folder?", world_.folderExists); }
  RunResult createKemClientFolder() override { return note("mkfolder", world_.createFolder); }
  int plistDiffersFromHook() override { return note("differs?", world_.plistDiffers); }
  RunResult replacePlistFromHook() override { return note("copyplist", world_.replacePlist); }
  bool plistLacksRequiredPermissions() override { return note("lacks?", world_.lacksPermissions); }
  bool plistWritableByGroupOrOthers() override {
    return note("writable?", world_.writableByOthers);
  }
  RunResult restorePlistPermissions() override { return note("chmod", world_.restorePermissions); }
  RunResult reinstallFromCustomHook() override { return note("reinstall", world_.reinstall); }
  void writeAnalyticsRecord(const ValidatorAnalytics& analytics) override {
    records.push_back(analytics);
  }
  void logLine(int level, std::string_view text) override {
    lines.push_back({level, std::string(text)});
  }

  std::vector<std::string> calls;
  std::vector<Line> lines;
  std::vector<ValidatorAnalytics> records;

 private:
  template <typename T>
  T note(const char* call, T answer) {
    calls.push_back(call);
    return answer;
  }
  World world_;
  int listings_ = 0;
};

struct Row {
  const char* situation;
  World world;
  std::vector<std::string> calls;  // after the three facts
  std::vector<Line> lines;
  std::optional<Record> record;
  RunResult result;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.situation; }

Line info(const char* text) { return {kZUNInfo, text}; }
Line error(const char* text) { return {kZUNError, text}; }

World loaded(World world) {
  world.unloadedAnswers = {false};
  return world;
}
World notLoaded(World world, std::deque<bool> laterAnswers = {}) {
  world.unloadedAnswers = {true};
  world.unloadedAnswers.insert(world.unloadedAnswers.end(), laterAnswers.begin(),
                               laterAnswers.end());
  return world;
}
World missingProgram(World world = {}) {
  world.present = false;
  world.programInOrder = false;
  world.signedProgram = false;
  return world;
}
World unsignedProgram(World world = {}) {
  world.signedProgram = false;
  return world;
}
// Validly signed, but owned by someone else than root, writable by others
// or quarantined.
World programOutOfOrder(World world = {}) {
  world.programInOrder = false;
  return world;
}

// Shared stretches of the expected calls.
const std::vector<std::string> kLoadedLook = {"unloaded?"};
const std::vector<std::string> kNotLoadedLook = {"unloaded?", "folder?"};
const std::vector<std::string> kInOrderChecks = {"unloaded?", "folder?", "differs?", "lacks?",
                                                 "writable?"};

std::vector<std::string> join(std::vector<std::string> first,
                              const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

World with(World world, void (*change)(World&)) {
  change(world);
  return world;
}

const Row kRows[] = {
    // Found loaded: one record, before any repair, and no launchd change.
    {"loaded, service valid",
     loaded({}),
     join(kLoadedLook, {"pending?"}),
     {info("VESK already loaded")},
     Record{kStatusVeskAlreadyLoaded, 1, 0},
     kResultServiceLoaded},
    {"loaded, service valid, hook package unusable: only the record tells",
     loaded(with({}, [](World& w) { w.hookCheck = 2; })),
     join(kLoadedLook, {"pending?"}),
     {info("VESK already loaded")},
     Record{kStatusVeskAlreadyLoaded, 1, 1},
     kResultServiceLoaded},
    {"loaded, program missing, hook check not 0",
     loaded(with(missingProgram(), [](World& w) { w.hookCheck = 1; })),
     kLoadedLook,
     {info("VESK already loaded"), info("Proceeding to install from custom hook")},
     Record{kStatusVeskAlreadyLoaded, 0, 1},
     kResultHookPackageUnusable},
    {"loaded, program not signed, reinstall copy failed",
     loaded(with(unsignedProgram(), [](World& w) { w.reinstall = kResultReinstallCopyFailed; })),
     join(kLoadedLook, {"mark", "reinstall"}),
     {info("VESK already loaded"), info("Proceeding to install from custom hook")},
     Record{kStatusVeskAlreadyLoaded, 2, 0},
     kResultReinstallCopyFailed},
    {"loaded, program missing, reinstalled and kickstarted",
     loaded(missingProgram()),
     join(kLoadedLook, {"mark", "reinstall", "kickstart", "clear"}),
     {info("VESK already loaded"), info("Proceeding to install from custom hook")},
     Record{kStatusVeskAlreadyLoaded, 0, 0},
     kResultReinstalled},
    {"loaded, program not signed, reinstalled, kickstart failed: no second record",
     loaded(with(unsignedProgram(), [](World& w) { w.kickstart = kResultLoadFailed; })),
     join(kLoadedLook, {"mark", "reinstall", "kickstart"}),
     {info("VESK already loaded"), info("Proceeding to install from custom hook"),
      error("Program replaced from custom hook, but the service could not be restarted")},
     Record{kStatusVeskAlreadyLoaded, 2, 0},
     kResultLoadFailed},
    {"loaded, service valid, a replacement not yet followed by a restart: restarted",
     loaded(with({}, [](World& w) { w.restartPending = true; })),
     join(kLoadedLook, {"pending?", "kickstart", "clear"}),
     {info("VESK already loaded"),
      info("Program was replaced since the service started; restarting it")},
     Record{kStatusVeskAlreadyLoaded, 1, 0},
     kResultServiceLoaded},
    {"loaded, service valid, the pending restart fails",
     loaded(with({},
                 [](World& w) {
                   w.restartPending = true;
                   w.kickstart = kResultLoadFailed;
                 })),
     join(kLoadedLook, {"pending?", "kickstart"}),
     {info("VESK already loaded"),
      info("Program was replaced since the service started; restarting it"),
      error("Program replaced from custom hook, but the service could not be restarted")},
     Record{kStatusVeskAlreadyLoaded, 1, 0},
     kResultLoadFailed},

    // Not loaded: the KemClient folder.
    {"not loaded, KemClient folder missing and not created",
     notLoaded(with({},
                    [](World& w) {
                      w.folderExists = false;
                      w.createFolder = kResultUsageOrKemClientFolder;
                    })),
     join(kNotLoadedLook, {"mkfolder"}),
     {error("KemClient Folder does not exist"), error("Failed to create KemClient Folder")},
     Record{kStatusUnableToCreateKemClientFolder, 1, 0},
     kResultUsageOrKemClientFolder},
    {"not loaded, KemClient folder created, then in order and reloaded",
     notLoaded(with({}, [](World& w) { w.folderExists = false; }), {true}),
     {"unloaded?", "folder?", "mkfolder", "differs?", "lacks?", "writable?", "unloaded?", "load"},
     {error("KemClient Folder does not exist"), info("Vesk is unloaded. Proceeding to reload"),
      error("Service is restarted")},
     Record{kStatusVeskRestarted, 1, 0},
     kResultServiceRestarted},

    // Not loaded, service valid: the plist.
    {"not loaded, hook plist missing and installed plist different: silent 15",
     notLoaded(with({},
                    [](World& w) {
                      w.hookCheck = 1;
                      w.plistDiffers = 1;
                    })),
     join(kNotLoadedLook, {"differs?"}),
     {},
     std::nullopt,
     kResultPlistCopyFailed},
    {"not loaded, hook program unusable but plist different: replaced all the same",
     notLoaded(with({},
                    [](World& w) {
                      w.hookCheck = 2;
                      w.plistDiffers = 1;
                    }),
               {true}),
     join(kNotLoadedLook, {"differs?", "copyplist", "unloaded?", "load"}),
     {info("Proceeding to replace plist"), info("Restarted vesk after replacing plist")},
     Record{kStatusAbleToLoadPlist, 1, 1},
     kResultPlistReplaced},
    {"not loaded, plist different, copy failed",
     notLoaded(with({},
                    [](World& w) {
                      w.plistDiffers = 1;
                      w.replacePlist = kResultPlistCopyFailed;
                    })),
     join(kNotLoadedLook, {"differs?", "copyplist"}),
     {info("Proceeding to replace plist"), info("Failed to load vesk")},
     Record{kStatusPlistInvalid, 1, 0},
     kResultPlistCopyFailed},
    {"plist replaced, found loaded, unload failed",
     notLoaded(with({},
                    [](World& w) {
                      w.plistDiffers = 1;
                      w.unload = kResultUnloadFailed;
                    }),
               {false}),
     join(kNotLoadedLook, {"differs?", "copyplist", "unloaded?", "unload"}),
     {info("Proceeding to replace plist"), info("Failed to unload vesk for reloading")},
     Record{kStatusUnableToUnloadPlist, 1, 0},
     kResultUnloadFailed},
    {"plist replaced, load failed",
     notLoaded(with({},
                    [](World& w) {
                      w.plistDiffers = 1;
                      w.load = kResultLoadFailed;
                    }),
               {true}),
     join(kNotLoadedLook, {"differs?", "copyplist", "unloaded?", "load"}),
     {info("Proceeding to replace plist"), info("Failed to load vesk")},
     Record{kStatusVeskRestartFailed, 1, 0},
     kResultLoadFailed},
    {"plist replaced and loaded; permissions not looked at in the same run",
     notLoaded(with({},
                    [](World& w) {
                      w.plistDiffers = 1;
                      w.lacksPermissions = true;
                    }),
               {true}),
     join(kNotLoadedLook, {"differs?", "copyplist", "unloaded?", "load"}),
     {info("Proceeding to replace plist"), info("Restarted vesk after replacing plist")},
     Record{kStatusAbleToLoadPlist, 1, 0},
     kResultPlistReplaced},
    {"plist replaced, found loaded, unloaded and loaded again",
     notLoaded(with({}, [](World& w) { w.plistDiffers = 1; }), {false}),
     join(kNotLoadedLook, {"differs?", "copyplist", "unloaded?", "unload", "load"}),
     {info("Proceeding to replace plist"), info("Restarted vesk after replacing plist")},
     Record{kStatusAbleToLoadPlist, 1, 0},
     kResultPlistReplaced},

    // Not loaded, service valid, plist equal: its permissions.
    {"permissions lacking, change failed",
     notLoaded(with({},
                    [](World& w) {
                      w.lacksPermissions = true;
                      w.restorePermissions = kResultPermissionChangeFailed;
                    })),
     join(kNotLoadedLook, {"differs?", "lacks?", "chmod"}),
     {info("Proceeding to reinstate plist permissions"),
      info("Failed to load vesk after setting permissions to plist.")},
     Record{kStatusUnableToChangePermissions, 1, 0},
     kResultPermissionChangeFailed},
    {"permissions set, found loaded, unload failed",
     notLoaded(with({},
                    [](World& w) {
                      w.lacksPermissions = true;
                      w.unload = kResultUnloadFailed;
                    }),
               {false}),
     join(kNotLoadedLook, {"differs?", "lacks?", "chmod", "unloaded?", "unload"}),
     {info("Proceeding to reinstate plist permissions"),
      info("Failed to unload vesk for reloading after setting permissions.")},
     Record{kStatusUnableToUnloadPlist, 1, 0},
     kResultUnloadFailed},
    {"permissions set, load failed",
     notLoaded(with({},
                    [](World& w) {
                      w.lacksPermissions = true;
                      w.load = kResultLoadFailed;
                    }),
               {true}),
     join(kNotLoadedLook, {"differs?", "lacks?", "chmod", "unloaded?", "load"}),
     {info("Proceeding to reinstate plist permissions"),
      info("Failed to load vesk after setting permissions to plist.")},
     Record{kStatusVeskRestartFailed, 1, 0},
     kResultLoadFailed},
    {"permissions set, loaded",
     notLoaded(with({}, [](World& w) { w.lacksPermissions = true; }), {true}),
     join(kNotLoadedLook, {"differs?", "lacks?", "chmod", "unloaded?", "load"}),
     {info("Proceeding to reinstate plist permissions"),
      info("Restarted vesk after replacing plist permissions")},
     Record{kStatusAbleToLoadPlist, 1, 0},
     kResultPermissionsRestored},
    {"plist others may write is repaired, not reported as restarted",
     notLoaded(with({}, [](World& w) { w.writableByOthers = true; }), {true}),
     join(kInOrderChecks, {"chmod", "unloaded?", "load"}),
     {info("Proceeding to reinstate plist permissions"),
      info("Restarted vesk after replacing plist permissions")},
     Record{kStatusAbleToLoadPlist, 1, 0},
     kResultPermissionsRestored},

    // Not loaded, everything in order: the second look.
    {"in order, loaded at the second look",
     notLoaded({}, {false}),
     join(kInOrderChecks, {"unloaded?"}),
     {error("Service is already loaded")},
     Record{kStatusVeskAlreadyLoaded, 1, 0},
     kResultServiceLoaded},
    {"in order, load succeeded",
     notLoaded({}, {true}),
     join(kInOrderChecks, {"unloaded?", "load"}),
     {info("Vesk is unloaded. Proceeding to reload"), error("Service is restarted")},
     Record{kStatusVeskRestarted, 1, 0},
     kResultServiceRestarted},
    {"in order with the hook plist missing: the hook is not needed",
     notLoaded(with({}, [](World& w) { w.hookCheck = 1; }), {true}),
     join(kInOrderChecks, {"unloaded?", "load"}),
     {info("Vesk is unloaded. Proceeding to reload"), error("Service is restarted")},
     Record{kStatusVeskRestarted, 1, 1},
     kResultServiceRestarted},
    {"in order, load failed",
     notLoaded(with({}, [](World& w) { w.load = kResultLoadFailed; }), {true}),
     join(kInOrderChecks, {"unloaded?", "load"}),
     {info("Vesk is unloaded. Proceeding to reload"), error("Service restart has failed")},
     Record{kStatusVeskRestartFailed, 1, 0},
     kResultLoadFailed},

    // Not loaded, service not valid: reinstall from the hook package.
    {"not loaded, program missing, hook check not 0",
     notLoaded(with(missingProgram(), [](World& w) { w.hookCheck = 2; })),
     kNotLoadedLook,
     {info("Proceeding to install from custom hook"),
      error("Unable to reinstall from custom hook")},
     Record{kStatusServiceDoesNotExistOrSigningFailed, 0, 1},
     kResultHookPackageUnusable},
    {"not loaded, reinstall copy failed",
     notLoaded(with(missingProgram(), [](World& w) { w.reinstall = kResultReinstallCopyFailed; })),
     join(kNotLoadedLook, {"reinstall"}),
     {info("Proceeding to install from custom hook"),
      error("Unable to reinstall from custom hook")},
     Record{kStatusVeskCopyFailed, 0, 0},
     kResultReinstallCopyFailed},
    {"reinstalled, found loaded, unload failed",
     notLoaded(with(missingProgram(), [](World& w) { w.unload = kResultUnloadFailed; }), {false}),
     join(kNotLoadedLook, {"reinstall", "unloaded?", "unload"}),
     {info("Proceeding to install from custom hook"),
      info("Proceeding to reload service after replacement"),
      error("Unable to reload service after replacement")},
     Record{kStatusUnableToUnloadPlist, 0, 0},
     kResultUnloadFailed},
    {"reinstalled, load failed",
     notLoaded(with(missingProgram(), [](World& w) { w.load = kResultLoadFailed; }), {true}),
     join(kNotLoadedLook, {"reinstall", "unloaded?", "load"}),
     {info("Proceeding to install from custom hook"),
      info("Proceeding to reload service after replacement"),
      error("Unable to reinstall from custom hook")},
     Record{kStatusVeskRestartFailed, 0, 0},
     kResultLoadFailed},
    {"reinstalled, loaded",
     notLoaded(missingProgram(), {true}),
     join(kNotLoadedLook, {"reinstall", "unloaded?", "load"}),
     {info("Proceeding to install from custom hook"),
      info("Proceeding to reload service after replacement"),
      error("Able to reinstall from custom hook")},
     Record{kStatusServiceReplacedAndRestarted, 0, 0},
     kResultReinstalled},
    {"program present but not signed is reinstalled, unloaded and loaded",
     notLoaded(unsignedProgram(), {false}),
     join(kNotLoadedLook, {"reinstall", "unloaded?", "unload", "load"}),
     {info("Proceeding to install from custom hook"),
      info("Proceeding to reload service after replacement"),
      error("Able to reinstall from custom hook")},
     Record{kStatusServiceReplacedAndRestarted, 2, 0},
     kResultReinstalled},
    {"signed program out of order counts as not signed and is reinstalled",
     notLoaded(programOutOfOrder(), {true}),
     join(kNotLoadedLook, {"reinstall", "unloaded?", "load"}),
     {info("Proceeding to install from custom hook"),
      info("Proceeding to reload service after replacement"),
      error("Able to reinstall from custom hook")},
     Record{kStatusServiceReplacedAndRestarted, 2, 0},
     kResultReinstalled},
    {"loaded, signed program out of order is reinstalled and kickstarted",
     loaded(programOutOfOrder()),
     {"unloaded?", "mark", "reinstall", "kickstart", "clear"},
     {info("VESK already loaded"), info("Proceeding to install from custom hook")},
     Record{kStatusVeskAlreadyLoaded, 2, 0},
     kResultReinstalled},
};

class DecisionTable : public testing::TestWithParam<Row> {};

INSTANTIATE_TEST_SUITE_P(AllThePaths, DecisionTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& param) {
                           std::string name = param.param.situation;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_P(DecisionTable, RowEndsWithItsCallsLinesRecordAndResult) {
  const Row& row = GetParam();
  RecordingPrimitives primitives(row.world);
  const std::string value = "v=\"1\"";

  const RunResult result = runValidatorWorkflow(value, primitives);

  EXPECT_EQ(result, row.result);
  // The signature of a program out of order is never asked for.
  const std::vector<std::string> facts =
      row.world.programInOrder
          ? std::vector<std::string>{"exists",    "take back?", "stale?",
                                     "in order?", "signed",     "hook"}
          : std::vector<std::string>{"exists", "take back?", "stale?", "in order?", "hook"};
  EXPECT_EQ(primitives.calls, join(facts, row.calls));
  EXPECT_EQ(primitives.lines, row.lines);
  if (!row.record) {
    EXPECT_TRUE(primitives.records.empty());
    return;
  }
  ASSERT_EQ(primitives.records.size(), 1u);
  const ValidatorAnalytics& written = primitives.records.front();
  EXPECT_EQ(written.currentServiceStatus, row.record->status);
  EXPECT_EQ(written.isValidVESK, row.record->isValidVESK);
  EXPECT_EQ(written.isValidCustomHookPackage, row.record->isValidCustomHookPackage);
  EXPECT_EQ(written.validator, value);
}

// The product's own folders are taken back before the program is judged,
// whatever the take-back achieves; the decision goes on from the facts.
TEST(TakeBack, ComesBeforeTheProgramIsJudgedAndOnlyWhenNeeded) {
  for (const bool tookBack : {true, false}) {
    World world = notLoaded(missingProgram(), {true});
    world.foldersToTakeBack = true;
    world.tookBack = tookBack;
    RecordingPrimitives primitives(world);
    EXPECT_EQ(runValidatorWorkflow("v", primitives), kResultReinstalled);
    ASSERT_GE(primitives.calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(primitives.calls.begin(), primitives.calls.begin() + 4),
              (std::vector<std::string>{"exists", "take back?", "take back", "stale?"}));
  }
}

// A killed run's temporaries go before the program is judged, once its
// folders are root's, and only when there are some; what that run left
// wrong is then repaired as in any run.
TEST(StaleTemporaries, AreRemovedBeforeTheProgramIsJudgedAndTheRepairGoesOn) {
  for (const bool stale : {true, false}) {
    World world = loaded(missingProgram());
    world.staleTemporaries = stale;
    RecordingPrimitives primitives(world);
    EXPECT_EQ(runValidatorWorkflow("v", primitives), kResultReinstalled);
    std::vector<std::string> expected = {"exists", "take back?", "stale?"};
    if (stale) expected.push_back("tidy");
    for (const char* call :
         {"in order?", "hook", "unloaded?", "mark", "reinstall", "kickstart", "clear"}) {
      expected.push_back(call);
    }
    EXPECT_EQ(primitives.calls, expected);
  }
}

TEST(PipeError, EndsTheRunAsAFailureWithALineInsteadOfStoppingTheProgram) {
  for (const int listing : {1, 2}) {
    World world = notLoaded(missingProgram(), {true});
    world.pipeFailsAtListing = listing;
    RecordingPrimitives primitives(world);
    EXPECT_EQ(runValidatorWorkflowCatchingPipeError("v", primitives),
              kResultUsageOrKemClientFolder);
    ASSERT_FALSE(primitives.lines.empty());
    EXPECT_EQ(primitives.lines.back(), error("Workflow stopped: popen() failed!"));
    EXPECT_TRUE(primitives.records.empty());
  }
}

TEST(PipeError, RunWithoutPipeErrorKeepsTheWorkflowsResult) {
  RecordingPrimitives primitives(notLoaded(missingProgram(), {true}));
  EXPECT_EQ(runValidatorWorkflowCatchingPipeError("v", primitives), kResultReinstalled);
}

}  // namespace
}  // namespace validator
