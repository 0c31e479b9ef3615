#include "tools/codesign-check/codesign_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/test-signer/signer/test_signer.h"
#include "vocabulary/testing/fixture_file.h"
#include "vocabulary/testing/scratch_folder.h"

namespace codesign_check {
namespace {

using ::testing::HasSubstr;
using validator::testing::fixtureFile;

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
  auto outcome = runTool({fixtureFile("sentry-cli-universal")});
  EXPECT_EQ(outcome.exit, kExitValid) << outcome.out;
  EXPECT_THAT(outcome.out, HasSubstr(fixtureFile("sentry-cli-universal") + ": valid\n"));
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
  validator::testing::ScratchFolder folder;
  const std::string text = folder.write("notes.txt", "not a program\n");
  const std::string absent = folder.file("no-such-file");
  struct Case {
    std::vector<std::string> arguments;
    int exit;
    const char* text;
  } cases[] = {
      {{fixtureFile("7za-arm64-adhoc")}, kExitInvalid, "invalid: arm64: ad hoc signature (no signer)"},
      {{fixtureFile("7za-x86_64-unsigned")}, kExitInvalid, "invalid: x86_64: code is not signed"},
      {{fixtureFile("fsevents-universal.node")}, kExitInvalid, "invalid: x86_64: code is not signed"},
      {{text}, kExitInvalid, "invalid: not a Mach-O or universal file"},
      {{fixtureFile("sentry-cli-universal"), fixtureFile("7za-arm64-adhoc")}, kExitInvalid, ": valid\n"},
      {{absent}, kExitUsage, ""},
      {{absent, fixtureFile("7za-arm64-adhoc")}, kExitUsage, "ad hoc"},
      {{"--at", "2027-06-01", fixtureFile("sentry-cli-universal")}, kExitValid, ": valid\n"},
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
  std::filesystem::copy_file(fixtureFile("sentry-cli-universal"), appended);
  std::ofstream(appended, std::ios::app | std::ios::binary) << "appended";

  EXPECT_EQ(runTool({"--strict", fixtureFile("sentry-cli-universal")}).exit, kExitValid);
  EXPECT_EQ(runTool({appended}).exit, kExitValid);
  auto strict = runTool({"--strict", appended});
  EXPECT_EQ(strict.exit, kExitInvalid);
  EXPECT_THAT(strict.out, HasSubstr("invalid: data after the last fat slice"));
  std::filesystem::remove_all(folder);
}

// A chain that expired, on a signature without a secure timestamp, is
// tolerated and said to be; asked to, the tool considers expiry, and so does
// a signer who forces it.
TEST(CodesignCheck, ExpiryWithoutATimestampIsToleratedUnlessConsidered) {
  validator::testing::ScratchFolder folder;
  const auto expiredChain = [&](std::uint32_t extraFlags) {
    test_signer::MachOOptions options;
    options.slices.front().sign.signer = "leaf-expired-chain";
    options.slices.front().sign.flags |= extraFlags;
    const std::string path = folder.file("expired-" + std::to_string(extraFlags));
    auto built = test_signer::buildMachO(options);
    EXPECT_TRUE(built) << built.error;
    if (built) {
      EXPECT_TRUE(test_signer::writeFile(path, built.value->bytes));
    }
    return path;
  };
  const std::string anchor = std::string(VALIDATOR_SOURCE_DIR) + "/tests/support/pki/test-root.pem";
  const std::string tolerated = expiredChain(0);
  const std::string forced = expiredChain(0x0400);
  const struct {
    std::vector<std::string> arguments;
    int exit;
    const char* text;
  } cases[] = {
      {{"--anchor", anchor, tolerated}, kExitValid,
       ": valid\n  format: Mach-O thin (x86_64)\n  x86_64: valid\n"},
      {{"--anchor", anchor, tolerated}, kExitValid, "    expiry: expired, tolerated (no timestamp)\n"},
      {{"--anchor", anchor, "--consider-expiration", tolerated}, kExitInvalid,
       "x86_64: invalid: certificate chain: certificate has expired"},
      {{"--anchor", anchor, forced}, kExitInvalid, "x86_64: invalid: certificate chain: certificate has expired"},
      {{"--anchor", anchor, "--at", "2022-06-01", tolerated}, kExitValid, "    anchor: trusted\n"},
  };
  for (const auto& c : cases) {
    auto outcome = runTool(c.arguments);
    EXPECT_EQ(outcome.exit, c.exit) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.text));
  }
  EXPECT_THAT(runTool({"--anchor", anchor, "--at", "2022-06-01", tolerated}).out,
              ::testing::Not(HasSubstr("expiry:")));
}

TEST(CodesignCheck, UsageErrorsExitTwoWithTheUsageText) {
  validator::testing::ScratchFolder folder;
  const std::string notACertificate = folder.write("notes.txt", "not a certificate\n");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus", fixtureFile("sentry-cli-universal")},
      {"--at"},
      {"--at", "2027-13-01", fixtureFile("sentry-cli-universal")},
      {"--at", "2027-02-30", fixtureFile("sentry-cli-universal")},
      {"--at", "tomorrow", fixtureFile("sentry-cli-universal")},
      {"--threads", "0", fixtureFile("sentry-cli-universal")},
      {"--anchor-sha256", "abcd", fixtureFile("sentry-cli-universal")},
      {"--anchor", notACertificate, fixtureFile("sentry-cli-universal")},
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
                        fixtureFile("7za-arm64-adhoc") + " >/dev/null";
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
                              fixtureFile("sentry-cli-universal") + " >/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitValid);
}

TEST(CodesignCheck, PrintsTheDesignatedRequirementOfEachSlice) {
  auto outcome = runTool({fixtureFile("sentry-cli-universal")});
  EXPECT_THAT(
      outcome.out,
      HasSubstr("    designated requirement: identifier \"sentry-cli-Darwin-universal\" and "
                "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
                "/* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* "
                "exists */ and certificate leaf[subject.OU] = \"97JCY7859U\"\n"));
  EXPECT_THAT(runTool({fixtureFile("7za-arm64-adhoc")}).out,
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
    auto outcome = runTool({"-R", c.requirement, fixtureFile("sentry-cli-universal")});
    EXPECT_EQ(outcome.exit, c.exit) << c.requirement;
    EXPECT_THAT(outcome.out, HasSubstr(c.text)) << c.requirement;
    // The first line says what the exit status says.
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
              fixtureFile("sentry-cli-universal") + ": " + c.verdict)
        << c.requirement;
  }
  EXPECT_EQ(runTool({"-R", "always", fixtureFile("7za-arm64-adhoc")}).exit, kExitInvalid);
}

TEST(CodesignCheck, MalformedRequirementIsAUsageError) {
  auto outcome = runTool({"-R", "identifier", fixtureFile("sentry-cli-universal")});
  EXPECT_EQ(outcome.exit, kExitUsage);
  EXPECT_THAT(outcome.err, HasSubstr("codesign-check: invalid requirement: expected a string after "
                                     "'identifier' at offset 10\n"));
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace codesign_check
