#include "validator/argument.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "validator/run_result.h"

namespace validator {
namespace {

struct ValueCase {
  const char* name;
  std::string argument;
  std::optional<std::string> value;
};

TEST(ExtractValidatorValue, CutsExactlyElevenBytesWhateverTheyAre) {
  const std::vector<ValueCase> cases = {
      {"prefix only", "-validator=", ""},
      {"prefix and value", "-validator=x", "x"},
      {"other eleven characters", "+VALIDATOR+tail", "tail"},
      {"eleven spaces", "           value", "value"},
      {"shorter than eleven", "-validator", std::nullopt},
      {"empty", "", std::nullopt},
      // Bytes are counted, not code points: a two-byte character straddling
      // the cut is split.
      {"non-ASCII bytes", "-validat\xc3\xa9r=\xe2\x82\xac", "=\xe2\x82\xac"},
      {"non-ASCII value", "-validator=\xc3\xa9\xff", "\xc3\xa9\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractValidatorValue(c.argument), c.value) << c.name;
  }
}

int runValidator(const std::vector<std::string>& args) {
  const char* bin = std::getenv("VALIDATOR_BIN_DIR");
  std::string command = std::string(bin ? bin : ".") + "/kem-validator";
  for (const auto& a : args) command += " '" + a + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only argument shapes that never reach the workflow run on the host: the
// workflow writes to fixed system folders and is tested in the sandbox.
TEST(ValidatorExecutable, WrongArgumentCountOrTooShortIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-validator=a", "-validator=b"},
      {"-validator"},
      {"x"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(runValidator(args), kResultUsageOrKemClientFolder) << args.size() << " arguments";
  }
}

}  // namespace
}  // namespace validator
