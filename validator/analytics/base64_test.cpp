#include "validator/analytics/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace validator {
namespace {

struct Base64Case {
  std::string bytes;
  std::string text;
};

void PrintTo(const Base64Case& value, std::ostream* out) { *out << '"' << value.text << '"'; }

class Base64Vectors : public testing::TestWithParam<Base64Case> {};

// RFC 4648 section 10, then bytes that use the alphabet's last entries and
// the zero byte, which a text-based encoder would lose.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648AndBinary, Base64Vectors,
    testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                    Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                    Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"},
                    Base64Case{"\xff\xfe\xfd", "//79"}, Base64Case{std::string(1, '\0'), "AA=="},
                    Base64Case{std::string("\0\0", 2), "AAA="}, Base64Case{"\xfb\xff", "+/8="}));

TEST_P(Base64Vectors, EncodesToTheStandardPaddedText) {
  EXPECT_EQ(encodeBase64(GetParam().bytes), GetParam().text);
}

TEST_P(Base64Vectors, DecodesBackToTheSameBytes) {
  const auto decoded = decodeBase64(GetParam().text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, GetParam().bytes);
}

TEST(Base64Padding, RemainderDecidesThePadding) {
  // 3k bytes: no padding; 3k+1: "=="; 3k+2: "=".
  EXPECT_EQ(encodeBase64("abcdef").find('='), std::string::npos);
  EXPECT_EQ(encodeBase64("abcdefg"), "YWJjZGVmZw==");
  EXPECT_EQ(encodeBase64("abcdefgh"), "YWJjZGVmZ2g=");
  EXPECT_EQ(encodeBase64("abcdefgh").size(), 12u);
}

TEST(Base64Decode, RefusesTextThatIsNotStrictPaddedBase64) {
  for (const char* text : {"Zg=", "Zg", "Zg=a", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n", "Zm 9v",
                           "=Zm9", "Zg==Zg==", "Zm9v!A==", "Zm9v-_=="}) {
    EXPECT_FALSE(decodeBase64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace validator
