#include "tests/support/test-signer/signer/der.h"

#include <gtest/gtest.h>

namespace test_signer::der {
namespace {

TEST(Der, LongLengthsUseTheFewestOctets) {
  EXPECT_EQ(tlv(0x04, Bytes(0x7f, 0)).size(), 2u + 0x7f);
  Bytes medium = tlv(0x04, Bytes(0x80, 0));
  EXPECT_EQ(Bytes(medium.begin(), medium.begin() + 3), (Bytes{0x04, 0x81, 0x80}));
  Bytes large = tlv(0x04, Bytes(0x1234, 0));
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 4), (Bytes{0x04, 0x82, 0x12, 0x34}));
}

TEST(Der, IntegersStayPositiveAndOidsEncodeTheirArcs) {
  EXPECT_EQ(integer(0), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(integer(0x80), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(oid("1.2.840.113635.100.6.2.6"),
            (Bytes{0x06, 0x0a, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x06, 0x02, 0x06}));
  EXPECT_TRUE(oid("not an oid").empty());
}

TEST(Der, IndefiniteLengthsOnlyForTheOuterLevels) {
  Bytes inner = sequence({integer(1)});
  Bytes outer = sequence({inner, octetString(Bytes{7})});
  Bytes expected = {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x01, 0x04, 0x01, 0x07, 0x00, 0x00};
  EXPECT_EQ(withIndefiniteLengths(outer, 1), expected);
  Bytes both = {0x30, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00, 0x04, 0x01, 0x07, 0x00, 0x00};
  EXPECT_EQ(withIndefiniteLengths(outer, 2), both);
  EXPECT_EQ(withIndefiniteLengths(outer, 0), outer);
}

}  // namespace
}  // namespace test_signer::der
