// The scripts read the product's settings through validator-settings: every
// name they ask for must be one it knows, and its answer exactly the value.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runlog/run_log.h"
#include "tests/support/sandbox/scenario.h"

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each word of [A-Za-z0-9-] that follows one of the `leads` in `text`.
std::vector<std::string> wordsAfter(const std::string& text,
                                    const std::vector<std::string>& leads) {
  std::vector<std::string> words;
  for (const std::string& lead : leads) {
    for (std::size_t at = text.find(lead); at != std::string::npos;
         at = text.find(lead, at + 1)) {
      std::size_t end = at + lead.size();
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                   text[end] == '-')) {
        ++end;
      }
      if (end > at + lead.size()) words.push_back(text.substr(at + lead.size(), end - at - lead.size()));
    }
  }
  return words;
}

std::string tool() {
  const char* folder = std::getenv("VALIDATOR_BIN_DIR");
  return std::string(folder == nullptr ? "." : folder) + "/validator-settings";
}

// The setting names asked for by the scripts of the demo and the benchmarks:
// directly, or through their helpers `setting NAME` and `place NAME`.
std::set<std::string> namesTheScriptsAskFor() {
  namespace fs = std::filesystem;
  const fs::path source = VALIDATOR_SOURCE_DIR;
  std::set<std::string> names;
  for (const char* folder : {"scripts", "bench"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      if (!entry.is_regular_file()) continue;
      for (const std::string& name :
           wordsAfter(readText(entry.path()), {"--print-setting ", "$(setting ", "$(place "})) {
        names.insert(name);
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
  const std::string readme = readText(std::string(VALIDATOR_SOURCE_DIR) + "/README.md");
  int named = 0;
  // Every `...` quote, within a line, that is a path ending in ".log".
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) continue;
    for (std::size_t open = line.find('`'); open != std::string::npos;
         open = line.find('`', open + 1)) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string quoted = line.substr(open + 1, close - open - 1);
      open = close;
      const bool logPath = quoted.size() > 5 && quoted.front() == '/' &&
                           quoted.find(' ') == std::string::npos &&
                           quoted.compare(quoted.size() - 4, 4, ".log") == 0;
      if (!logPath) continue;
      EXPECT_EQ(quoted, std::string(kRunLogPath));
      ++named;
    }
  }
  EXPECT_GT(named, 0) << "the README names the run log";
}

}  // namespace
