// The program's entry and its record, run for real in the sandbox: the
// argument, the record file's permissions and its replacement, a full disk,
// and the user-level cleanup after the workflow.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/validator/validator_scenario.h"
#include "validator_version.h"
#include "vocabulary/constants.h"
#include "vocabulary/run_log_levels.h"

namespace validator_e2e {
namespace {

const std::string kLabel = validator::kServiceLabel;
constexpr char kUsageLine[] = "usage: kem-validator -validator=<value>\n";

LogLine info(const std::string& text) { return {validator::kZUNInfo, "KEMValidator", text}; }
LogLine error(const std::string& text) { return {validator::kZUNError, "KEMValidator", text}; }

const std::vector<std::string> kWriterTexts = {
    "writing data to KEM started", "writing data to KEM ended", "failed to open file",
    "Unable to set analytics permission", "failed to write file, the previous record is kept"};

const std::vector<std::string> kCleanupTexts = {
    "Failed to lower permissions of checking user level process.", "A user level service exists.",
    "Unable to delete user level service", "Deleted user level service"};

class ProgramRun : public testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    scenario_ = ValidatorScenario::create(&problem);
    ASSERT_TRUE(scenario_) << problem;
  }
  void TearDown() override {
    if (!mountPoint_.empty()) umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  // A valid service, loaded: the shortest path that writes a record.
  void prepareLoadedValidService() { ASSERT_TRUE(scenario_->putLoadedValidService()); }

  std::unique_ptr<ValidatorScenario> scenario_;
  std::string mountPoint_;
};

// The lines the program itself wrote, without those of the launchd tools.
std::vector<LogLine> validatorLinesOf(const std::vector<LogLine>& log) {
  std::vector<LogLine> lines;
  std::copy_if(log.begin(), log.end(), std::back_inserter(lines),
               [](const LogLine& line) { return line.component == "KEMValidator"; });
  return lines;
}

TEST_F(ProgramRun, WrongArgumentCountRunsNoWorkflowAndEndsWith19) {
  prepareLoadedValidService();
  for (const char* arguments : {"", "-validator=a -validator=b"}) {
    const auto run = scenario_->runValidator(arguments);
    EXPECT_EQ(run.exitStatus, 19) << arguments;
    EXPECT_EQ(run.stderrText, kUsageLine) << arguments;
  }
  const auto log = scenario_->runLog();
  // Per run: the two user ids and the final line, nothing else.
  const std::vector<LogLine> perRun = {info("0"), info("0"), error("Global Error Code:19")};
  std::vector<LogLine> expected = perRun;
  expected.insert(expected.end(), perRun.begin(), perRun.end());
  EXPECT_EQ(validatorLinesOf(log), expected);
  EXPECT_FALSE(scenario_->recordJson().has_value());
  EXPECT_TRUE(scenario_->sandbox().journal().empty());
}

TEST_F(ProgramRun, ArgumentShorterThanThePrefixIsAUsageError) {
  prepareLoadedValidService();
  const auto run = scenario_->runValidator("-valid");
  EXPECT_EQ(run.exitStatus, 19);
  EXPECT_EQ(run.stderrText, kUsageLine);
  // Not a proper argument: the user ids and the final line, nothing else.
  EXPECT_EQ(validatorLinesOf(scenario_->runLog()),
            (std::vector<LogLine>{info("0"), info("0"), error("Global Error Code:19")}));
  EXPECT_FALSE(scenario_->recordJson().has_value());
  EXPECT_TRUE(scenario_->sandbox().journal().empty());
}

// A dry run without exactly one argument after the option is refused like a
// run without one, and leaves no trace either.
TEST_F(ProgramRun, DryRunWithoutOneArgumentIsAUsageErrorAndLeavesNoTrace) {
  prepareLoadedValidService();
  for (const char* arguments : {"--dry-run", "--dry-run -valid", "--dry-run -validator=a b"}) {
    const auto run = scenario_->runValidator(arguments);
    EXPECT_EQ(run.exitStatus, 19) << arguments;
    EXPECT_EQ(run.stdoutText, "") << arguments;
    EXPECT_EQ(run.stderrText, "usage: kem-validator --dry-run -validator=<value>\n") << arguments;
  }
  EXPECT_FALSE(scenario_->sandbox().fileFacts(kRunLog).has_value());
  EXPECT_FALSE(scenario_->recordJson().has_value());
  EXPECT_TRUE(scenario_->sandbox().journal().empty());
}

// Neither is a run: they answer on standard output and leave no trace.
TEST_F(ProgramRun, HelpAndVersionAnswerAndLeaveNoRunLogAndNoRecord) {
  prepareLoadedValidService();
  const struct {
    const char* argument;
    std::string output;
  } cases[] = {
      {"--help", std::string(kUsageLine)},
      {"--version", std::string("kem-validator ") + validator::kProjectVersion + "\n"},
  };
  for (const auto& c : cases) {
    const auto run = scenario_->runValidator(c.argument);
    EXPECT_EQ(run.exitStatus, 0) << c.argument;
    EXPECT_EQ(run.stdoutText.substr(0, c.output.size()), c.output) << c.argument;
    EXPECT_EQ(run.stderrText, "") << c.argument;
  }
  EXPECT_TRUE(validatorLinesOf(scenario_->runLog()).empty());
  EXPECT_FALSE(scenario_->recordJson().has_value());
  EXPECT_TRUE(scenario_->sandbox().journal().empty());
}

TEST_F(ProgramRun, ValueIsWhatFollowsTheFirstElevenCharactersWhateverTheyAre) {
  prepareLoadedValidService();
  for (const auto& [argument, value] : std::vector<std::pair<std::string, std::string>>{
           {"-validator=", ""},
           {"XXXXXXXXXXX42", "42"},
           {"'-validator=a\"b'", "a\\\"b"},
           {"-validator=\xc3\xa9\xff", "\xc3\xa9\xff"},
           // Bytes are counted: the cut splits a two-byte character.
           {"-validator\xc3\xa9", "\xa9"}}) {
    const auto run = scenario_->runValidator(argument);
    EXPECT_EQ(run.exitStatus, 0) << argument << run.stderrText;
    EXPECT_EQ(scenario_->recordJson(), loadedValidRecord(value)) << argument;
  }
}

// Every record is a new file of root's, 0644, whatever was at its name.
TEST_F(ProgramRun, RecordIsANewFileOfItsOwnModeWhateverItReplaces) {
  prepareLoadedValidService();
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (const Case c : {Case{0600, 0644}, Case{0640, 0644}, Case{0644, 0644}, Case{0755, 0644}}) {
    ASSERT_TRUE(scenario_->putFile(kRecordFile, "b2xk", c.before));
    const auto run = scenario_->runValidator("-validator=mode");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(scenario_->recordJson(), loadedValidRecord("mode"));
    const auto facts = scenario_->sandbox().fileFacts(kRecordFile);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->mode, c.after) << std::oct << c.before;
  }
}

TEST_F(ProgramRun, FirstRecordGetsTheDefaultModeAndWriterLines) {
  prepareLoadedValidService();
  const auto run = scenario_->runValidator("-validator=first");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(scenario_->recordJson(), loadedValidRecord("first"));
  const auto facts = scenario_->sandbox().fileFacts(kRecordFile);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->mode, 0644u);  // the sandbox runs with umask 022
  EXPECT_EQ(linesAmong(scenario_->runLog(), kWriterTexts),
            (std::vector<LogLine>{info("writing data to KEM started"),
                                  info("writing data to KEM ended")}));
}

TEST_F(ProgramRun, RecordThatCannotBeReplacedIsLoggedAndKept) {
  prepareLoadedValidService();
  ASSERT_TRUE(scenario_->putFile(kRecordFile, "b2xk", 0600));
  // Replacing the read-only file fails; it is never chmod-ed.
  scenario_->sandbox().bindReadOnly(kRecordFile);
  const auto run = scenario_->runValidator("-validator=ro");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(linesAmong(scenario_->runLog(), kWriterTexts),
            (std::vector<LogLine>{info("writing data to KEM started"),
                                  error("failed to write file, the previous record is kept")}));
  EXPECT_EQ(scenario_->sandbox().readFile(kRecordFile), "b2xk");
}

TEST_F(ProgramRun, MissingKemClientFolderLogsFailedToOpenAndLeavesNothing) {
  auto& s = *scenario_;
  ASSERT_TRUE(s.sandbox().makeFolder(kSupportFolder));
  s.sandbox().bindReadOnly(kSupportFolder);
  const auto run = s.runValidator("-validator=x");
  EXPECT_EQ(run.exitStatus, 19);
  EXPECT_EQ(
      linesAmong(s.runLog(), kWriterTexts),
      (std::vector<LogLine>{info("writing data to KEM started"), error("failed to open file")}));
  EXPECT_FALSE(s.sandbox().fileFacts(kKemClientFolder).has_value());
}

TEST_F(ProgramRun, FullDiskKeepsThePreviousRecordByteForByte) {
  auto& s = *scenario_;
  ASSERT_TRUE(s.sandbox().makeFolder(kKemClientFolder));
  const auto folder = s.sandbox().hostPathOf(kKemClientFolder);
  ASSERT_TRUE(folder);
  // One page: the previous record fills it, so the new one cannot be written.
  ASSERT_EQ(mount("tmpfs", folder->c_str(), "tmpfs", 0, "size=4k,mode=0755"), 0);
  mountPoint_ = folder->string();
  const std::string previous = "eyJ2YWxpZGF0b3IiOiJvbGQifQ==";
  ASSERT_TRUE(s.putFile(kRecordFile, previous, 0644));
  // Loaded, program missing, hook unusable: a record and no copy.
  ASSERT_TRUE(s.sandbox().makeFolder(kLaunchDaemons));
  ASSERT_TRUE(s.putFile(kInstalledPlist, ValidatorScenario::servicePlist(), 0755));
  ASSERT_TRUE(s.seedLoadedService());

  const auto run = s.runValidator("-validator=new");

  EXPECT_EQ(run.exitStatus, 11);
  EXPECT_EQ(s.sandbox().readFile(kRecordFile), previous);
  EXPECT_EQ(linesAmong(s.runLog(), kWriterTexts),
            (std::vector<LogLine>{info("writing data to KEM started"),
                                  error("failed to write file, the previous record is kept")}));
}

TEST_F(ProgramRun, UserLevelCopyIsUnloadedAfterTheWorkflowBeforeTheFinalLine) {
  prepareLoadedValidService();
  ASSERT_TRUE(scenario_->sandbox().setKnobs(
      "seed_job.system=" + kLabel + ";pid=4242;path=" + kInstalledPlist + "\n" +
      "seed_job.user/1=" + kLabel + ";path=" + kInstalledPlist + "\n"));
  const auto run = scenario_->runValidator("-validator=u");
  EXPECT_EQ(run.exitStatus, 0);
  const auto log = scenario_->runLog();
  EXPECT_EQ(linesAmong(log, kCleanupTexts),
            (std::vector<LogLine>{info("A user level service exists."),
                                  info("Deleted user level service")}));
  const auto commands = commandsRun(log);
  const std::string userList = "launchctl list | grep " + kLabel;
  const std::vector<std::string> cleanup = {
      userList, std::string("launchctl unload -wF ") + kInstalledPlist, userList};
  ASSERT_GE(commands.size(), cleanup.size());
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()), cleanup);
  EXPECT_EQ(log.back(), error("Global Error Code:0"));
  const auto journal = scenario_->sandbox().journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().euid, 1u);
}

TEST_F(ProgramRun, FailedUserLevelUnloadIsLoggedAndChangesNoResult) {
  prepareLoadedValidService();
  ASSERT_TRUE(scenario_->sandbox().setKnobs(
      "seed_job.system=" + kLabel + ";pid=4242;path=" + kInstalledPlist + "\n" +
      "seed_job.user/1=" + kLabel + ";path=" + kInstalledPlist + "\n"));
  ASSERT_TRUE(scenario_->sandbox().addFaults("user/1 unload exit:1\n"));
  const auto run = scenario_->runValidator("-validator=u");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(linesAmong(scenario_->runLog(), kCleanupTexts),
            (std::vector<LogLine>{info("A user level service exists."),
                                  info("Unable to delete user level service")}));
}

TEST_F(ProgramRun, PipeThatCannotBeOpenedEndsTheRunWith19AfterTheCleanupAndTheFinalLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs the descriptors this run takes away; the "
                  "workflow's unit tests cover the pipe error under the sanitizers";
#endif
  prepareLoadedValidService();
  // Descriptors 0 to 4 only, none inherited: the run log takes 3, and a
  // pipe needs two more.
  const auto run = scenario_->sandbox().run(
      std::string("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 5; exec ") +
      kValidatorInSandbox + " -validator=pipe");
  EXPECT_EQ(run.exitStatus, 19) << run.stderrText;
  const auto log = scenario_->runLog();
  EXPECT_EQ(linesAmong(log, {"Unable to open a pipe", "Workflow stopped: popen() failed!"}),
            (std::vector<LogLine>{info("Unable to open a pipe"),
                                  error("Workflow stopped: popen() failed!"),
                                  info("Unable to open a pipe")}));
  EXPECT_EQ(commandsRun(log), (std::vector<std::string>{"sudo launchctl list | grep " + kLabel,
                                                        "launchctl list | grep " + kLabel}));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), error("Global Error Code:19"));
  EXPECT_FALSE(scenario_->recordJson().has_value());
}

}  // namespace
}  // namespace validator_e2e
