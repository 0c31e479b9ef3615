#include "validator/argument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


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

}  // namespace
}  // namespace validator
