#include "platform/security/verifier/superblob.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/security/verifier/byte_builder.h"

namespace platform::security {
namespace {

using testing::ByteBuilder;

// SuperBlob with a 16-byte blob in slot 0 and a 12-byte one in slot 2,
// unaligned, then padding.
ByteBuilder superBlob() {
  ByteBuilder b;
  b.u32be(kSuperBlobMagic).u32be(12 + 16 + 16 + 12).u32be(2);
  b.u32be(0).u32be(28).u32be(2).u32be(44);
  b.u32be(kCodeDirectoryMagic).u32be(16).u64be(0x1122334455667788);
  b.u32be(kRequirementSetMagic).u32be(12).u32be(0);
  b.zeros(32);
  return b;
}

TEST(SuperBlob, IndexedBlobsAreFoundWithTheirRawBytes) {
  auto b = superBlob();
  SuperBlob parsed;
  ASSERT_TRUE(parseSuperBlob(b.view(), parsed).ok());
  ASSERT_EQ(parsed.blobs.size(), 2u);
  const Blob* requirements = parsed.find(kSlotRequirements);
  ASSERT_NE(requirements, nullptr);
  EXPECT_EQ(requirements->magic, kRequirementSetMagic);
  EXPECT_EQ(requirements->bytes.size(), 12u);
  EXPECT_EQ(requirements->bytes.data(), b.view().data() + 44);
  EXPECT_EQ(requirements->payload().size(), 4u);
  EXPECT_EQ(parsed.find(kSlotSignature), nullptr);
}

TEST(SuperBlob, EachBrokenRuleIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ByteBuilder&)> edit;
    const char* message;
    std::optional<std::uint32_t> slot;
  } cases[] = {
      {"magic", [](ByteBuilder& b) { b.setU32be(0, kCodeDirectoryMagic); },
       "signature does not start with a SuperBlob", std::nullopt},
      {"length past area", [](ByteBuilder& b) { b.setU32be(4, 1000); },
       "SuperBlob length exceeds the signature area", std::nullopt},
      {"index past length", [](ByteBuilder& b) { b.setU32be(8, 6); },
       "SuperBlob index exceeds its length", std::nullopt},
      {"huge count", [](ByteBuilder& b) { b.setU32be(8, 0xffffffff); },
       "SuperBlob index exceeds its length", std::nullopt},
      {"duplicate slot", [](ByteBuilder& b) { b.setU32be(20, 0); }, "slot listed twice", 0},
      {"blob header outside", [](ByteBuilder& b) { b.setU32be(24, 52); },
       "blob header outside the SuperBlob", 2},
      {"blob shorter than header", [](ByteBuilder& b) { b.setU32be(48, 7); },
       "blob shorter than its header", 2},
      {"blob past end", [](ByteBuilder& b) { b.setU32be(48, 13); },
       "blob extends past the SuperBlob", 2},
  };
  for (const auto& c : cases) {
    auto b = superBlob();
    c.edit(b);
    SuperBlob parsed;
    Status status = parseSuperBlob(b.view(), parsed);
    EXPECT_EQ(status.error, SignatureError::kMalformedSignature) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(status.slot, c.slot) << c.name;
  }
}

TEST(SuperBlob, EveryTruncationIsRefused) {
  auto whole = superBlob();
  std::size_t length = 12 + 16 + 16 + 12;
  for (std::size_t size = 0; size < length; ++size) {
    // An exact-size copy, so that the sanitizer sees any read past it.
    std::vector<std::uint8_t> cut(whole.data().begin(),
                                  whole.data().begin() + static_cast<std::ptrdiff_t>(size));
    SuperBlob parsed;
    EXPECT_FALSE(parseSuperBlob(ByteView(cut.data(), cut.size()), parsed).ok()) << size;
  }
}

}  // namespace
}  // namespace platform::security
