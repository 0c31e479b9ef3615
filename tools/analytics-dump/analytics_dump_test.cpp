// The support tool run as people run it: a path in, readable JSON or a
// message that says what is wrong out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sandbox/scenario.h"
#include "vocabulary/testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class AnalyticsDump : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
    ASSERT_NE(binDir, nullptr);
    tool_ = std::string(binDir) + "/analytics-dump";
  }

  std::string fileWith(const std::string& content) {
    const std::string path = (folder_ / "record.json").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  sandbox::CommandResult dump(const std::string& path) {
    return sandbox::runProcess({tool_, path});
  }

  validator::testing::ScratchFolder scratch_;
  fs::path folder_ = scratch_.path();
  std::string tool_;
};

TEST_F(AnalyticsDump, RecordIsShownAsIndentedJsonInItsOrder) {
  // {"validator":"v","currentServiceStatus":"VeskRestarted","isValidVESK":1,"isValidCustomHookPackage":0}
  const auto result = dump(fileWith(
      "eyJ2YWxpZGF0b3IiOiJ2IiwiY3VycmVudFNlcnZpY2VTdGF0dXMiOiJWZXNrUmVzdGFydGVkIiwiaXNWYWxpZFZF"
      "U0siOjEsImlzVmFsaWRDdXN0b21Ib29rUGFja2FnZSI6MH0="));
  EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText,
            "{\n"
            "    \"validator\": \"v\",\n"
            "    \"currentServiceStatus\": \"VeskRestarted\",\n"
            "    \"isValidVESK\": 1,\n"
            "    \"isValidCustomHookPackage\": 0\n"
            "}\n");
}

TEST_F(AnalyticsDump, EachUnreadableFileIsNamedWithItsFault) {
  struct Case {
    std::string content;
    std::string says;
  };
  for (const Case& c :
       {Case{"not base64!", "is not Base64 text"}, Case{"aGVsbG8=", "does not decode to JSON"},
        Case{"WzEsMl0=", "does not decode to the expected object"}}) {
    const std::string path = fileWith(c.content);
    const auto result = dump(path);
    EXPECT_EQ(result.exitStatus, 1) << c.content;
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText.rfind("analytics-dump: " + path + ": " + c.says, 0), 0u)
        << result.stderrText;
  }
}

TEST_F(AnalyticsDump, MissingFileIsSaidToBeUnreadable) {
  const std::string path = (folder_ / "absent.json").string();
  const auto result = dump(path);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.stderrText,
            "analytics-dump: " + path + ": cannot be read: No such file or directory\n");
}

TEST_F(AnalyticsDump, MoreThanOnePathOrAnUnknownOptionIsAUsageError) {
  const struct {
    std::vector<std::string> arguments;
    std::string firstLine;
  } cases[] = {
      {{"a", "b"}, "usage: analytics-dump [--] [PATH]"},
      {{"--", "a", "b"}, "usage: analytics-dump [--] [PATH]"},
      {{"--hlep"}, "analytics-dump: unknown option --hlep"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool_};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = sandbox::runProcess(argv);
    EXPECT_EQ(result.exitStatus, 2) << c.firstLine;
    EXPECT_EQ(result.stderrText.substr(0, result.stderrText.find('\n')), c.firstLine);
    EXPECT_EQ(result.stdoutText, "");
  }
}

// "--" lets a path that begins with '-' through.
TEST_F(AnalyticsDump, PathAfterDoubleDashIsReadEvenWhenItLooksLikeAnOption) {
  const auto result = sandbox::runProcess({tool_, "--", "--help"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.stderrText,
            "analytics-dump: --help: cannot be read: No such file or directory\n");
}

}  // namespace
