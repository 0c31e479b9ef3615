/*
 * Checks the encoders byte for byte, covering a complete designated requirement, operator nesting
 * and the slot index. One expectation is a hex literal and the others are assembled piece by piece
 * with the append helpers, so a slip in word order, padding or offsets shows up as a mismatch.
 */
#include "tests/support/test-signer/signer/blobs.h"

#include <gtest/gtest.h>

namespace test_signer {
namespace {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time; an odd trailing digit is ignored, and stoi throws on a pair with
  // no leading hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Requirements, DesignatedRequirementMatchesThePlatformsEncodingByteForByte) {
  // A real Developer ID designated requirement for identifier "tool" and team
  // ABCDE12345: right-nested "and", data padded to four bytes, no terminator.
  Bytes expected = fromHex(
      "fade0c01000000a400000001"
      "0000000300000014"
      "fade0c000000009000000001"
      "00000006"
      "0000000200000004746f6f6c"
      "00000006"
      "0000000f"
      "00000006"
      "0000000e000000010000000a2a864886f76364060206000000000000"
      "00000006"
      "0000000e000000000000000a2a864886f7636406010d000000000000"
      "0000000b000000000000000a7375626a6563742e4f55000000000001"
      "0000000a41424344453132333435"
      "0000");
  // The lengths nest: the inner blob is 0x90 (144) bytes and starts at 0x14 (20), which adds up to
  // the set's 0xa4 (164).
  EXPECT_EQ(requirement::developerIdDesignated("tool", "ABCDE12345"), expected);
}

TEST(Requirements, OperatorsNestToTheRight) {
  Bytes a = requirement::identifier("a");
  Bytes b = requirement::anchorAppleGeneric();
  Bytes c = requirement::always();
  Bytes expected;
  appendU32BE(expected, 7);  // or
  append(expected, a);
  appendU32BE(expected, 7);
  append(expected, b);
  append(expected, c);
  EXPECT_EQ(requirement::anyOf({a, b, c}), expected);
  EXPECT_EQ(requirement::allOf({a}), a);
}

TEST(SuperBlob, IndexIsSortedBySlotWithOffsetsFromTheStart) {
  Bytes first = blob(0xfade0c02, Bytes{1, 2, 3});
  Bytes second = blob(0xfade0c01, Bytes{4});
  // Passed in reverse slot order so that the sort has work to do.
  Bytes sb = superBlob({{kSlotRequirements, second}, {kSlotCodeDirectory, first}});
  Bytes expected;
  appendU32BE(expected, kEmbeddedSignatureMagic);
  appendU32BE(expected, static_cast<uint32_t>(12 + 16 + first.size() + second.size()));
  appendU32BE(expected, 2);
  appendU32BE(expected, kSlotCodeDirectory);
  appendU32BE(expected, 28);
  appendU32BE(expected, kSlotRequirements);
  // The first blob is 8 + 3 = 11 bytes, so the second starts at 39: blobs are packed without
  // alignment.
  appendU32BE(expected, static_cast<uint32_t>(28 + first.size()));
  append(expected, first);
  append(expected, second);
  EXPECT_EQ(sb, expected);
}

}  // namespace
}  // namespace test_signer
