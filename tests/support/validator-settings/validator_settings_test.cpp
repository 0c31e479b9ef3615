// The scripts read the product's settings through validator-settings: every
// name they ask for must be one it knows, and its answer exactly the value.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "runlog/run_log.h"
#include "tests/support/sandbox/scenario.h"

namespace {

std::string tool() {
  const char* folder = std::getenv("VALIDATOR_BIN_DIR");
  return std::string(folder == nullptr ? "." : folder) + "/validator-settings";
}

// The setting names asked for by the scripts of the demo and the benchmarks:
// directly, or through their helpers `setting NAME` and `place NAME`.
std::set<std::string> namesTheScriptsAskFor() {
  namespace fs = std::filesystem;
  const fs::path source = VALIDATOR_SOURCE_DIR;
  const std::regex asked("(?:--print-setting[ \t]+|\\$\\((?:setting|place) )([A-Za-z0-9-]+)");
  std::set<std::string> names;
  for (const char* folder : {"scripts", "bench"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      for (std::sregex_iterator it(text.begin(), text.end(), asked), end; it != end; ++it) {
        names.insert((*it)[1]);
      }
    }
  }
  return names;
}

TEST(ValidatorSettings, KnowsEveryNameTheScriptsAskFor) {
  const auto names = namesTheScriptsAskFor();
  ASSERT_FALSE(names.empty()) << "the demo reads its places from validator-settings";
  for (const std::string& name : names) {
    const auto result = sandbox::runProcess({tool(), "--print-setting", name});
    EXPECT_EQ(result.exitStatus, 0) << name << ": " << result.stderrText;
    ASSERT_FALSE(result.stdoutText.empty()) << name;
    EXPECT_EQ(result.stdoutText.find('\n'), result.stdoutText.size() - 1) << name;
  }
}

TEST(ValidatorSettings, PrintsTheValueAloneOnOneLine) {
  const auto result = sandbox::runProcess({tool(), "--print-setting", "run-log-path"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.stdoutText, std::string(kRunLogPath) + "\n");
  EXPECT_EQ(result.stderrText, "");
}

TEST(ValidatorSettings, RefusesANameItDoesNotKnow) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {tool(), "--print-setting", "run-log"},
           {tool(), "--print-setting"},
           {tool(), "run-log-path"},
       }) {
    const auto result = sandbox::runProcess(argv);
    EXPECT_EQ(result.exitStatus, 2) << argv.back();
    EXPECT_EQ(result.stdoutText, "") << argv.back();
    EXPECT_NE(result.stderrText, "") << argv.back();
  }
}

// The README tells users where to read the run log: each path it gives for a
// log file is the one the program writes, segments aside.
TEST(ValidatorSettings, TheReadmeNamesTheRunLogTheProgramWrites) {
  std::ifstream in(std::string(VALIDATOR_SOURCE_DIR) + "/README.md", std::ios::binary);
  const std::string readme{std::istreambuf_iterator<char>(in), {}};
  const std::regex logPath("`(/[^` ]+\\.log)`");
  int named = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), logPath), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], std::string(kRunLogPath));
    ++named;
  }
  EXPECT_GT(named, 0) << "the README names the run log";
}

}  // namespace
