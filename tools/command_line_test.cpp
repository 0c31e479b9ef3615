// The command-line conventions every tool keeps: --help prints the usage on
// standard output, --version the tool's name and the project's version;
// both succeed and print nothing on standard error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/sandbox/scenario.h"
#include "validator_version.h"

namespace {

struct Tool {
  const char* path;  // below the build's bin folder
  const char* name;  // what --version starts with
  const char* usage;
};

constexpr Tool kTools[] = {
    {"analytics-dump", "analytics-dump", "usage: analytics-dump "},
    {"codesign-check", "codesign-check", "usage: codesign-check "},
    {"codesign-probe", "codesign-probe", "usage: codesign-probe "},
    {"kest-log", "kest-log", "usage: kest-log "},
    {"macho-link-finish", "macho-link-finish", "usage: macho-link-finish "},
    {"test-signer", "test-signer", "usage: test-signer "},
    {"validator-settings", "validator-settings", "usage: validator-settings "},
    {"launchd-sim/launchctl", "launchctl", "usage: launchctl "},
    {"sandbox/run-in-sandbox", "run-in-sandbox", "Runs one command as root"},
};

std::string binFolder() {
  const char* folder = std::getenv("VALIDATOR_BIN_DIR");
  return folder == nullptr ? std::string() : folder;
}

TEST(CommandLine, EveryToolAnswersHelpAndVersion) {
  ASSERT_FALSE(binFolder().empty()) << "VALIDATOR_BIN_DIR is not set";
  for (const Tool& tool : kTools) {
    const std::string program = binFolder() + "/" + tool.path;

    const auto help = sandbox::runProcess({program, "--help"});
    EXPECT_EQ(help.exitStatus, 0) << tool.path;
    EXPECT_EQ(help.stdoutText.rfind(tool.usage, 0), 0u) << tool.path << ": " << help.stdoutText;
    EXPECT_EQ(help.stderrText, "") << tool.path;

    const auto version = sandbox::runProcess({program, "--version"});
    EXPECT_EQ(version.exitStatus, 0) << tool.path;
    // One line: the name and the version, perhaps followed by a remark.
    const std::string expected = std::string(tool.name) + " " + validator::kProjectVersion;
    const std::string& line = version.stdoutText;
    EXPECT_TRUE(line == expected + "\n" ||
                (line.rfind(expected + " ", 0) == 0 && line.find('\n') == line.size() - 1))
        << tool.path << ": " << line;
    EXPECT_EQ(version.stderrText, "") << tool.path;
  }
}

}  // namespace
