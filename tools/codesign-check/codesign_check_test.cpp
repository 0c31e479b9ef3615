#include "tools/codesign-check/codesign_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vocabulary/testing/scratch_folder.h"

namespace codesign_check {
namespace {

using ::testing::HasSubstr;

std::string fixture(const std::string& name) {
  return std::string(VALIDATOR_FIXTURES_DIR) + "/" + name;
}

struct Outcome {
  int exit;
  std::string out;
  std::string err;
};

Outcome runTool(std::vector<std::string> arguments) {
  // The machine's own store must not change verdicts in tests.
  arguments.insert(arguments.begin(), "--no-system-store");
  std::ostringstream out, err;
  int exit = run(arguments, out, err);
  return {exit, out.str(), err.str()};
}

TEST(CodesignCheck, ValidUniversalBinaryPrintsEachSliceWithChainAndTimestamp) {
  auto outcome = runTool({fixture("sentry-cli-universal")});
  EXPECT_EQ(outcome.exit, kExitValid) << outcome.out;
  EXPECT_THAT(outcome.out, HasSubstr(fixture("sentry-cli-universal") + ": valid\n"));
  EXPECT_THAT(outcome.out,
              HasSubstr("  x86_64: valid\n    identifier: sentry-cli-Darwin-universal\n"
                        "    team: 97JCY7859U\n"));
  EXPECT_THAT(outcome.out,
              HasSubstr("  arm64: valid\n    identifier: sentry_cli-ea42622b8db2f843\n"));
  EXPECT_THAT(outcome.out,
              HasSubstr("    certificate 0: Developer ID Application: GetSentry LLC (97JCY7859U)\n"
                        "    certificate 1: Developer ID Certification Authority\n"
                        "    certificate 2: Apple Root CA\n"
                        "    timestamp: 2026-"));
  EXPECT_THAT(outcome.out, HasSubstr("    cdhash: aa557969c5685fd63e6030fa3966a84318d67f48\n"));
}

TEST(CodesignCheck, ExitStatusTellsValidInvalidAndUnreadableApart) {
  struct Case {
    std::vector<std::string> arguments;
    int exit;
    const char* text;
  } cases[] = {
      {{fixture("7za-arm64-adhoc")}, kExitInvalid, "invalid: arm64: ad hoc signature (no signer)"},
      {{fixture("7za-x86_64-unsigned")}, kExitInvalid, "invalid: x86_64: code is not signed"},
      {{fixture("fsevents-universal.node")}, kExitInvalid, "invalid: x86_64: code is not signed"},
      {{fixture("README.md")}, kExitInvalid, "invalid: not a Mach-O or universal file"},
      {{fixture("sentry-cli-universal"), fixture("7za-arm64-adhoc")}, kExitInvalid, ": valid\n"},
      {{fixture("no-such-file")}, kExitUsage, ""},
      {{fixture("no-such-file"), fixture("7za-arm64-adhoc")}, kExitUsage, "ad hoc"},
      {{"--at", "2027-06-01", fixture("sentry-cli-universal")}, kExitValid, ": valid\n"},
  };
  for (const auto& c : cases) {
    auto outcome = runTool(c.arguments);
    EXPECT_EQ(outcome.exit, c.exit) << c.arguments.back() << "\n" << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.text)) << c.arguments.back();
  }
}

// Bytes appended to a signed program leave its signature intact; only the
// strict rules refuse them.
TEST(CodesignCheck, StrictRefusesDataAfterTheLastSliceThatTheDefaultAccepts) {
  char folder[] = "/tmp/codesign-check-strict-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string appended = std::string(folder) + "/appended";
  std::filesystem::copy_file(fixture("sentry-cli-universal"), appended);
  std::ofstream(appended, std::ios::app | std::ios::binary) << "appended";

  EXPECT_EQ(runTool({"--strict", fixture("sentry-cli-universal")}).exit, kExitValid);
  EXPECT_EQ(runTool({appended}).exit, kExitValid);
  auto strict = runTool({"--strict", appended});
  EXPECT_EQ(strict.exit, kExitInvalid);
  EXPECT_THAT(strict.out, HasSubstr("invalid: data after the last fat slice"));
  std::filesystem::remove_all(folder);
}

TEST(CodesignCheck, UsageErrorsExitTwoWithTheUsageText) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus", fixture("sentry-cli-universal")},
      {"--at"},
      {"--at", "2027-13-01", fixture("sentry-cli-universal")},
      {"--at", "2027-02-30", fixture("sentry-cli-universal")},
      {"--at", "tomorrow", fixture("sentry-cli-universal")},
      {"--threads", "0", fixture("sentry-cli-universal")},
      {"--anchor-sha256", "abcd", fixture("sentry-cli-universal")},
      {"--anchor", fixture("README.md"), fixture("sentry-cli-universal")},
  };
  for (const auto& arguments : cases) {
    auto outcome = runTool(arguments);
    EXPECT_EQ(outcome.exit, kExitUsage) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_THAT(outcome.err, HasSubstr("usage: codesign-check"));
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(CodesignCheck, HelpPrintsUsageAndSucceeds) {
  auto outcome = runTool({"--help"});
  EXPECT_EQ(outcome.exit, kExitValid);
  EXPECT_THAT(outcome.out, HasSubstr("usage: codesign-check [options] PATH...\n"));
  EXPECT_THAT(outcome.out, HasSubstr("--at YYYY-MM-DD"));
}

TEST(CodesignCheck, ExecutableRunsAsACommand) {
  const char* binaries = std::getenv("VALIDATOR_BIN_DIR");
  ASSERT_NE(binaries, nullptr) << "run through ctest, which sets VALIDATOR_BIN_DIR";
  std::string command = std::string(binaries) + "/codesign-check --no-system-store " +
                        fixture("7za-arm64-adhoc") + " >/dev/null";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitInvalid);
}

// The configuration that OPENSSL_CONF names could load providers of anyone's
// choosing; this one only makes every digest unavailable, which would turn a
// valid file invalid if it were read.
TEST(CodesignCheck, OpenSslConfigurationNamedByTheEnvironmentIsIgnored) {
  const char* binaries = std::getenv("VALIDATOR_BIN_DIR");
  ASSERT_NE(binaries, nullptr) << "run through ctest, which sets VALIDATOR_BIN_DIR";
  validator::testing::ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string configuration = folder.file("openssl.cnf");
  {
    std::ofstream file(configuration);
    file << "openssl_conf = openssl_init\n"
            "[openssl_init]\n"
            "alg_section = evp_properties\n"
            "[evp_properties]\n"
            "default_properties = \"fips=yes\"\n";
    ASSERT_TRUE(file.good());
  }
  const std::string command = "OPENSSL_CONF='" + configuration + "' " + binaries +
                              "/codesign-check --no-system-store " +
                              fixture("sentry-cli-universal") + " >/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitValid);
}

TEST(CodesignCheck, PrintsTheDesignatedRequirementOfEachSlice) {
  auto outcome = runTool({fixture("sentry-cli-universal")});
  EXPECT_THAT(
      outcome.out,
      HasSubstr("    designated requirement: identifier \"sentry-cli-Darwin-universal\" and "
                "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
                "/* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* "
                "exists */ and certificate leaf[subject.OU] = \"97JCY7859U\"\n"));
  EXPECT_THAT(runTool({fixture("7za-arm64-adhoc")}).out,
              HasSubstr("    designated requirement: (none)\n"));
}

TEST(CodesignCheck, RequirementMustHoldInEveryValidSlice) {
  struct Case {
    const char* requirement;
    int exit;
    const char* text;
    const char* verdict;  // the first line after "<path>: "
  } cases[] = {
      {"certificate leaf[subject.OU] = 97JCY7859U", kExitValid,
       "  x86_64: requirement satisfied\n  arm64: requirement satisfied\n", "valid"},
      {"identifier \"sentry-cli-Darwin-universal\"", kExitInvalid,
       "  x86_64: requirement satisfied\n  arm64: requirement not satisfied\n",
       "invalid: arm64: requirement not satisfied"},
      {"anchor apple generic and notarized", kExitInvalid,
       "  x86_64: requirement not satisfied (undecidable clause)\n",
       "invalid: x86_64: requirement not satisfied (undecidable clause)"},
  };
  for (const auto& c : cases) {
    auto outcome = runTool({"-R", c.requirement, fixture("sentry-cli-universal")});
    EXPECT_EQ(outcome.exit, c.exit) << c.requirement;
    EXPECT_THAT(outcome.out, HasSubstr(c.text)) << c.requirement;
    // The first line says what the exit status says.
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
              fixture("sentry-cli-universal") + ": " + c.verdict)
        << c.requirement;
  }
  EXPECT_EQ(runTool({"-R", "always", fixture("7za-arm64-adhoc")}).exit, kExitInvalid);
}

TEST(CodesignCheck, MalformedRequirementIsAUsageError) {
  auto outcome = runTool({"-R", "identifier", fixture("sentry-cli-universal")});
  EXPECT_EQ(outcome.exit, kExitUsage);
  EXPECT_THAT(outcome.err, HasSubstr("codesign-check: invalid requirement: expected a string after "
                                     "'identifier' at offset 10\n"));
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace codesign_check
