#include "vocabulary/hex_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace validator {
namespace {

TEST(HexText, TwoLowerCaseDigitsPerByteInOrder) {
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexText(c.bytes), c.text);
}

}  // namespace
}  // namespace validator
