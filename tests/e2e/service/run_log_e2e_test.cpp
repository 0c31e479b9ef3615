// The validator's own run-log lines, from the real executable run as root in
// the sandbox, where the run log's folder is the sandbox's.

#include <cctype>
#include <string>

#include "tests/e2e/service/program_sandbox.h"
#include "vocabulary/run_result.h"

namespace service_e2e {
namespace {

// "MM/DD/YY HH:MM:SS:mmm", the time stamp of the POSIX locale.
bool isTimeStamp(const std::string& text) {
  const std::string shape = "00/00/00 00:00:00:000";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

class ValidatorRunLog : public ProgramSandboxTest {
 protected:
  int runValidator(const std::string& arguments) {
    return scenario().run("/run/bin/kem-validator " + arguments).exitStatus;
  }
};

TEST_F(ValidatorRunLog, WrongArgumentCountLogsTheUserIdsAndTheResultOnly) {
  const char* const cases[] = {"", "-validator=a -validator=b", "-validator", "x"};
  for (const char* arguments : cases) {
    SCOPED_TRACE(arguments);
    ASSERT_TRUE(scenario().removePath(kRunLog));
    EXPECT_EQ(runValidator(arguments), validator::kResultUsageOrKemClientFolder);
    EXPECT_EQ(runLogMessages(), (Messages{"0", "0", "Global Error Code:19"}));
    EXPECT_TRUE(scenario().journal().empty()) << "no launchctl call without a proper argument";
  }
}

TEST_F(ValidatorRunLog, LinesAreRecordsOfTheValidatorAndTheFileIsOpenToAll) {
  EXPECT_EQ(runValidator(""), validator::kResultUsageOrKemClientFolder);
  const auto records = runLogRecords();
  ASSERT_EQ(records.size(), 3u);
  const char* const labels[] = {"INFO", "INFO", "ERROR"};
  const std::string text = scenario().readFile(kRunLog).value_or("");
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].fieldCount, 10u);
    EXPECT_EQ(records[i].label, labels[i]);
    EXPECT_EQ(records[i].component, "KEMValidator");
    EXPECT_EQ(records[i].detail1, "");
    EXPECT_EQ(records[i].detail2, "");
    EXPECT_FALSE(records[i].threadId.empty());
  }
  const auto firstLine = text.substr(0, text.find('\n'));
  EXPECT_TRUE(isTimeStamp(firstLine.substr(0, firstLine.find(" | ")))) << firstLine;
  EXPECT_EQ(firstLine.substr(firstLine.find(" | ")),
            " | [INFO] |  |  |  | KEMValidator |  |  | " + records[0].threadId + " | 0");
  const auto facts = scenario().fileFacts(kRunLog);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->mode, 0666u);
}

TEST_F(ValidatorRunLog, SecondRunAppends) {
  EXPECT_EQ(runValidator(""), validator::kResultUsageOrKemClientFolder);
  EXPECT_EQ(runValidator(""), validator::kResultUsageOrKemClientFolder);
  EXPECT_EQ(runLogMessages(),
            (Messages{"0", "0", "Global Error Code:19", "0", "0", "Global Error Code:19"}));
}

TEST_F(ValidatorRunLog, UserIdsAreTheRealAndTheEffectiveOne) {
  const auto result = scenario().run("/run/bin/kem-validator", sandbox::Identity{1000, 1000});
  EXPECT_EQ(result.exitStatus, validator::kResultUsageOrKemClientFolder);
  EXPECT_EQ(runLogMessages(), (Messages{"1000", "1000", "Global Error Code:19"}));
}

TEST_F(ValidatorRunLog, ProperArgumentRunsTheCleanupBeforeTheFinalLine) {
  writeServicePlist();
  runValidator("-validator=x");
  const Messages messages = runLogMessages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "0");
  EXPECT_EQ(messages[1], "0");
  EXPECT_EQ(messages[2], "KEM validator launched with proper arguments");
  const Messages cleanup = listed(kListAsUser, false);
  ASSERT_GE(messages.size(), 3 + cleanup.size() + 1);
  EXPECT_EQ(Messages(messages.end() - 1 - cleanup.size(), messages.end() - 1), cleanup);
  EXPECT_TRUE(messages.back().starts_with("Global Error Code:")) << messages.back();
  EXPECT_EQ(runLogRecords().back().label, "ERROR");
}

}  // namespace
}  // namespace service_e2e
