#include <gtest/gtest.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runlog/testing/captured_run_log.h"
#include "service/launch_control.h"
#include "service/testing/child_process.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

using Messages = std::vector<std::string>;

class CommandRunnerTest : public ::testing::Test {
 protected:
  validator::testing::ScratchFolder scratch_;
  runlog::testing::CapturedRunLog runLog_{scratch_.file("run.log")};
};

TEST_F(CommandRunnerTest, StatusRunnerLogsTheLineAndReturnsTheStatusAsSystemGivesIt) {
  const int failing = runTerminalCommand("exit 3");
  ASSERT_TRUE(WIFEXITED(failing));
  EXPECT_EQ(WEXITSTATUS(failing), 3);
  EXPECT_EQ(runTerminalCommand("true"), 0);
  EXPECT_NE(runTerminalCommand("no-such-command-anywhere 2>/dev/null"), 0);
  EXPECT_EQ(runLog_.messages(),
            (Messages{"Terminal command launched", "exit 3", "Terminal command launched", "true",
                      "Terminal command launched", "no-such-command-anywhere 2>/dev/null"}));
}

TEST_F(CommandRunnerTest, LongLinesArriveWholeAndInOrder) {
  std::string first;
  for (int i = 0; i < 300; ++i) first += static_cast<char>('a' + i % 26);
  const std::string second(127, 'z');
  const std::string output =
      captureTerminalCommandOutput("printf '%s\\n%s\\n' " + first + " " + second);
  EXPECT_EQ(output, first + "\n" + second + "\n");
}

TEST_F(CommandRunnerTest, CaptureLogsLaunchCommandResultAndOutput) {
  EXPECT_EQ(captureTerminalCommandOutput("printf 'listed %%d %%s'"), "listed %d %s");
  EXPECT_EQ(runLog_.messages(), (Messages{"Terminal command launched", "printf 'listed %%d %%s'",
                                          "Terminal result recieved", "listed %d %s"}));
}

TEST_F(CommandRunnerTest, EmptyOutputIsLoggedAsAnEmptyLine) {
  EXPECT_EQ(captureTerminalCommandOutput("true"), "");
  const auto records = runLog_.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].message, "Terminal result recieved");
  EXPECT_EQ(records[3].fieldCount, 10u);
  EXPECT_EQ(records[3].message, "");
}

TEST_F(CommandRunnerTest, CaptureIgnoresStandardErrorAndTheExitStatus) {
  EXPECT_EQ(captureTerminalCommandOutput("echo out; echo err >&2; exit 5"), "out\n");
}

TEST_F(CommandRunnerTest, CaptureKeepsBytesTheLogCutsOff) {
  const std::string output = captureTerminalCommandOutput("head -c 5000 /dev/zero | tr '\\0' q");
  EXPECT_EQ(output, std::string(5000, 'q'));
  EXPECT_EQ(runLog_.messages().back(), std::string(2047, 'q'));
}

TEST_F(CommandRunnerTest, ErrorKeepingRunnerReturnsTheStatusAndStandardErrorOnly) {
  const TerminalOutcome failing =
      runTerminalCommandKeepingErrors("echo out; echo 'Could not: 1' >&2; echo more >&2; exit 4");
  ASSERT_TRUE(WIFEXITED(failing.status));
  EXPECT_EQ(WEXITSTATUS(failing.status), 4);
  EXPECT_EQ(failing.errorText, "Could not: 1\nmore\n");
  const TerminalOutcome quiet = runTerminalCommandKeepingErrors("true");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.errorText, "");
  EXPECT_EQ(runLog_.messages(),
            (Messages{"Terminal command launched",
                      "echo out; echo 'Could not: 1' >&2; echo more >&2; exit 4",
                      "Terminal command launched", "true"}));
}

TEST(ReportsAnError, AnyLineButBlankOrWarningIsAnError) {
  struct Case {
    const char* text;
    bool error;
  };
  for (const Case& c : {Case{"", false}, Case{"\n \n", false},
                        Case{"Warning: Expecting a LaunchDaemons path\n", false},
                        Case{"Could not find service \"x\" in domain for system\n", true},
                        Case{"Warning: noise\nCould not kickstart service\n", true},
                        Case{"no line break at the end", true}}) {
    EXPECT_EQ(reportsAnError(c.text), c.error) << c.text;
  }
}

TEST_F(CommandRunnerTest, PipeThatCannotBeOpenedRaisesTheOneRuntimeError) {
  // A process that may start no other cannot open a command pipe.
  const int status = testing::exitStatusInChild([] {
    if (!testing::becomeUnprivilegedUser() || !testing::forbidNewProcesses()) return 100;
    try {
      captureTerminalCommandOutput("echo never");
    } catch (const std::runtime_error& error) {
      return std::string(error.what()) == "popen() failed!" ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runLog_.messages(),
            (Messages{"Terminal command launched", "echo never", "Unable to open a pipe"}));
}

}  // namespace
}  // namespace validator
