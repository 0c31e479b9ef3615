#include "platform/security/verifier/apple_anchors.h"

#include <gtest/gtest.h>

namespace platform::security {
namespace {

TEST(AppleAnchors, DefaultSetIsTheThreeAppleRootsInOrder) {
  auto anchors = defaultAppleAnchorFingerprints();
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_EQ(anchors[0][0], 0xb0);
  EXPECT_EQ(anchors[0][31], 0x24);
  EXPECT_EQ(anchors[1][0], 0xc2);
  EXPECT_EQ(anchors[2][0], 0x63);
  EXPECT_EQ(anchors[2][31], 0x79);
}

TEST(AppleAnchors, FingerprintTextsAreParsedStrictly) {
  const std::string plain = "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024";
  const std::string colons =
      "b0:b1:73:0e:cb:c7:ff:45:05:14:2c:49:f1:29:5e:6e:da:6b:ca:ed:7e:2c:68:c5:be:91:b5:a1:10:01:"
      "f0:24";
  ASSERT_TRUE(parseSha256Fingerprint(plain));
  EXPECT_EQ(parseSha256Fingerprint(plain), parseSha256Fingerprint(colons));
  for (const std::string& bad : {std::string(""), plain.substr(1), plain + "0",
                                 plain.substr(0, 63) + "g", std::string(64, ' ')}) {
    EXPECT_FALSE(parseSha256Fingerprint(bad)) << bad;
  }
}

TEST(AppleAnchors, ListsSkipEmptyEntriesAndRefuseAnyBadOne) {
  const std::string one = "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024";
  auto list = parseSha256FingerprintList(";" + one + ";;" + one + ";");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(parseSha256FingerprintList("")->size(), 0u);
  EXPECT_FALSE(parseSha256FingerprintList(one + ";abc"));
}

}  // namespace
}  // namespace platform::security
