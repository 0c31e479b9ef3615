#include "platform/security/verifier/der.h"

#include <gtest/gtest.h>

#include "platform/security/verifier/byte_builder.h"

namespace platform::security {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<DerElement> read(const Bytes& bytes) {
  return readDerElement(ByteView(bytes.data(), bytes.size()));
}

TEST(DerReader, DefiniteShortAndLongLengths) {
  Bytes shortForm = {0x04, 0x02, 0xaa, 0xbb, 0xff};
  auto element = read(shortForm);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->tag, 0x04);
  EXPECT_EQ(element->content.size(), 2u);
  EXPECT_EQ(element->whole.size(), 4u);

  Bytes longForm = {0x04, 0x82, 0x01, 0x00};
  longForm.resize(4 + 256, 0x11);
  element = read(longForm);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->content.size(), 256u);
}

TEST(DerReader, IndefiniteLengthEndsAtItsOwnEndOfContents) {
  // SEQUENCE (indefinite) { SEQUENCE (indefinite) { NULL } , INTEGER 5 } then trailing bytes
  Bytes bytes = {0x30, 0x80, 0x30, 0x80, 0x05, 0x00, 0x00,
                 0x00, 0x02, 0x01, 0x05, 0x00, 0x00, 0xee};
  auto element = read(bytes);
  ASSERT_TRUE(element);
  EXPECT_TRUE(element->indefinite);
  EXPECT_EQ(element->whole.size(), 13u);
  auto children = readDerChildren(*element);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  EXPECT_TRUE((*children)[0].indefinite);
  EXPECT_EQ((*children)[1].tag, 0x02);
}

TEST(DerReader, MalformedElementsAreRefused) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"no length", {0x30}},
      {"content past end", {0x04, 0x05, 0x00}},
      {"long length past end", {0x04, 0x82, 0x01}},
      {"length over four octets", {0x04, 0x85, 0, 0, 0, 0, 1, 0}},
      {"high tag number", {0x1f, 0x81, 0x01, 0x00}},
      {"indefinite primitive", {0x04, 0x80, 0x00, 0x00}},
      {"indefinite without end", {0x30, 0x80, 0x05, 0x00}},
      {"indefinite with broken child", {0x30, 0x80, 0x04, 0x09, 0x00, 0x00}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(read(bytes)) << name;
}

TEST(DerReader, DeepIndefiniteNestingIsRefusedNotRecursedWithoutBound) {
  Bytes bytes;
  for (int i = 0; i < 100000; ++i) bytes.insert(bytes.end(), {0x30, 0x80});
  for (int i = 0; i < 100000; ++i) bytes.insert(bytes.end(), {0x00, 0x00});
  EXPECT_FALSE(read(bytes));
}

TEST(DerReader, ChildrenMustFillTheParentExactly) {
  Bytes bytes = {0x30, 0x04, 0x05, 0x00, 0x05, 0x05};
  auto element = read(bytes);
  ASSERT_TRUE(element);
  EXPECT_FALSE(readDerChildren(*element));
  Bytes primitive = {0x04, 0x00};
  EXPECT_FALSE(readDerChildren(*read(primitive)));
}

TEST(DerReader, SignedAttributesAreFoundOnlyInASignedDataShape) {
  // ContentInfo { OID, [0] { SignedData { INT, SET, SEQ, SET { SignerInfo { INT, SEQ, SEQ, [0] {} }
  // } } } }
  Bytes signerInfo = {0x30, 0x0b, 0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00, 0xa0, 0x02, 0x05, 0x00};
  Bytes signerInfos = {0x31, static_cast<std::uint8_t>(signerInfo.size())};
  signerInfos.insert(signerInfos.end(), signerInfo.begin(), signerInfo.end());
  Bytes signedData = {0x02, 0x01, 0x01, 0x31, 0x00, 0x30, 0x00};
  signedData.insert(signedData.end(), signerInfos.begin(), signerInfos.end());
  signedData.insert(signedData.begin(), {0x30, static_cast<std::uint8_t>(signedData.size())});
  Bytes wrapped = {0xa0, static_cast<std::uint8_t>(signedData.size())};
  wrapped.insert(wrapped.end(), signedData.begin(), signedData.end());
  Bytes info = {0x06, 0x01, 0x2a};
  info.insert(info.end(), wrapped.begin(), wrapped.end());
  info.insert(info.begin(), {0x30, static_cast<std::uint8_t>(info.size())});

  auto attributes = findSignedAttributes(ByteView(info.data(), info.size()));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->whole.size(), 4u);
  EXPECT_EQ(attributes->tag, 0xa0);

  Bytes notSequence = info;
  notSequence[0] = 0x31;
  EXPECT_FALSE(findSignedAttributes(ByteView(notSequence.data(), notSequence.size())));
}

}  // namespace
}  // namespace platform::security
