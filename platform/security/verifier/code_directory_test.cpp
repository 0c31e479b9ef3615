#include "platform/security/verifier/code_directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/security/verifier/byte_builder.h"
#include "platform/security/verifier/code_pages.h"
#include "tests/support/test-signer/signer/code_directory.h"

namespace platform::security {
namespace {

using testing::ByteBuilder;

struct CdShape {
  std::uint32_t version = 0x20400;
  std::uint32_t flags = 0x10000;
  std::uint8_t hashType = kHashTypeSha256;
  std::uint8_t hashSize = 32;
  std::uint8_t pageSizeLog2 = 12;
  std::uint32_t nSpecialSlots = 2;
  std::uint32_t codeLimit = 3 * 4096 - 100;
  std::string identifier = "com.example.tool";
  std::optional<std::string> team = "ABCDE12345";
};

struct BuiltCd {
  ByteBuilder bytes;
  std::size_t identOffsetAt = 20;
  std::size_t teamOffsetField = 48;
};

BuiltCd buildCd(const CdShape& shape) {
  BuiltCd built;
  ByteBuilder& b = built.bytes;
  std::uint64_t pageSize = shape.pageSizeLog2 == 0 ? 0 : std::uint64_t{1} << shape.pageSizeLog2;
  std::uint32_t codeSlots =
      pageSize == 0 ? 1 : static_cast<std::uint32_t>((shape.codeLimit + pageSize - 1) / pageSize);
  std::size_t header = test_signer::codeDirectoryHeaderSize(shape.version);
  std::size_t identOffset = header;
  std::size_t teamOffset = identOffset + shape.identifier.size() + 1;
  std::size_t hashOffset =
      teamOffset + (shape.team ? shape.team->size() + 1 : 0) + shape.nSpecialSlots * shape.hashSize;
  std::size_t length = hashOffset + codeSlots * shape.hashSize;
  b.u32be(kCodeDirectoryMagic).u32be(static_cast<std::uint32_t>(length)).u32be(shape.version);
  b.u32be(shape.flags).u32be(static_cast<std::uint32_t>(hashOffset));
  b.u32be(static_cast<std::uint32_t>(identOffset)).u32be(shape.nSpecialSlots).u32be(codeSlots);
  b.u32be(shape.codeLimit).u8(shape.hashSize).u8(shape.hashType).u8(0).u8(shape.pageSizeLog2);
  b.u32be(0);
  b.padTo(header);
  if (shape.version >= 0x20200 && shape.team) b.setU32be(48, static_cast<std::uint32_t>(teamOffset));
  b.cString(shape.identifier);
  if (shape.team) b.cString(*shape.team);
  b.padTo(length);
  return built;
}

Status parse(ByteBuilder& bytes, std::uint32_t signatureOffset, CodeDirectory& cd) {
  Blob blob{0, *bytes.view().readU32BE(0), bytes.view()};
  return parseCodeDirectory(blob, signatureOffset, cd);
}

TEST(CodeDirectory, EveryVersionReadsOnlyTheFieldsItHas) {
  for (std::uint32_t version :
       {0x20001u, 0x20100u, 0x20200u, 0x20300u, 0x20400u, 0x20500u, 0x20600u}) {
    CdShape shape;
    shape.version = version;
    auto built = buildCd(shape);
    CodeDirectory cd;
    Status status = parse(built.bytes, shape.codeLimit, cd);
    ASSERT_TRUE(status.ok()) << std::hex << version << ": " << status.message;
    EXPECT_EQ(cd.identifier, "com.example.tool");
    EXPECT_EQ(cd.teamId.has_value(), version >= 0x20200) << std::hex << version;
    EXPECT_EQ(cd.nCodeSlots, 3u);
    EXPECT_EQ(cd.pageSize(), 4096u);
  }
}

struct RuleCase {
  const char* name;
  std::function<void(CdShape&)> shape;
  std::function<void(ByteBuilder&)> edit;
  const char* message;
  std::int64_t signatureOffsetDelta = 0;
};

TEST(CodeDirectory, EachBrokenRuleIsRefusedByName) {
  auto none = [](ByteBuilder&) {};
  auto keep = [](CdShape&) {};
  const RuleCase cases[] = {
      {"wrong magic", keep, [](ByteBuilder& b) { b.setU32be(0, 0xfade0c01); }, "wrong magic"},
      {"length", keep, [](ByteBuilder& b) { b.setU32be(4, 12); },
       "length differs from the blob size"},
      {"major version", [](CdShape& s) { s.version = 0x30000; }, none,
       "unsupported version 0x30000"},
      {"too old", [](CdShape& s) { s.version = 0x20000; }, none, "unsupported version 0x20000"},
      {"spare", keep, [](ByteBuilder& b) { b.setU32be(40, 1); }, "spare field is not zero"},
      {"identifier in header", keep, [](ByteBuilder& b) { b.setU32be(20, 8); },
       "identifier is not inside the blob"},
      {"identifier past blob", keep, [](ByteBuilder& b) { b.setU32be(20, 0xffffff00); },
       "identifier is not inside the blob"},
      {"unterminated team", keep,
       [](ByteBuilder& b) {
         b.setU32be(48, static_cast<std::uint32_t>(b.size() - 1));
         b.data().back() = 'x';
       },
       "team identifier is not terminated inside the blob"},
      {"unknown hash type", [](CdShape& s) { s.hashType = 9; }, none, "unknown hash type 9"},
      {"hash size", [](CdShape& s) { s.hashSize = 20; }, none,
       "hash size does not match the hash type"},
      {"special slots over header", keep, [](ByteBuilder& b) { b.setU32be(24, 40); },
       "special slots overlap the header"},
      {"code slots past blob", keep, [](ByteBuilder& b) { b.setU32be(28, 4); },
       "code slots extend past the blob"},
      {"scatter", [](CdShape& s) { s.version = 0x20100; }, [](ByteBuilder& b) { b.setU32be(44, 8); },
       "scatter vector is not supported for Mach-O"},
      {"64-bit code limit", [](CdShape& s) { s.version = 0x20300; },
       [](ByteBuilder& b) { b.setU64be(56, 1); }, "64-bit code limit is set for Mach-O"},
      {"code limit", keep, none, "code limit lies past the signature offset", -16},
      {"page count", keep, [](ByteBuilder& b) { b.setU32be(32, 2 * 4096); },
       "code slot count does not cover the code limit", 2 * 4096},
      {"page size", [](CdShape& s) { s.pageSizeLog2 = 40; }, none,
       "page size 2^40 is not supported"},
      {"flags", [](CdShape& s) { s.flags = 0x1; }, none, "flags not allowed for Mach-O"},
  };
  for (const auto& c : cases) {
    CdShape shape;
    c.shape(shape);
    auto built = buildCd(shape);
    c.edit(built.bytes);
    CodeDirectory cd;
    Status status =
        parse(built.bytes, static_cast<std::uint32_t>(shape.codeLimit + c.signatureOffsetDelta), cd);
    EXPECT_EQ(status.error, SignatureError::kMalformedCodeDirectory) << c.name;
    EXPECT_EQ(status.message, std::string("CodeDirectory: ") + c.message) << c.name;
  }
}

TEST(CodeDirectory, SlotCountMustCoverTheCodeLimitExactly) {
  CdShape shape;
  auto built = buildCd(shape);
  built.bytes.setU32be(28, 2);  // one slot short
  CodeDirectory cd;
  Status status = parse(built.bytes, shape.codeLimit, cd);
  EXPECT_EQ(status.message, "CodeDirectory: code slot count does not cover the code limit");
}

TEST(CodeDirectory, DigestsHaveTheirTypesSizesAndStrengthOrder) {
  std::vector<std::uint8_t> data = {'a', 'b', 'c'};
  ByteView bytes(data.data(), data.size());
  EXPECT_EQ(digestOf(kHashTypeSha1, bytes).size(), 20u);
  EXPECT_EQ(digestOf(kHashTypeSha256, bytes).size(), 32u);
  EXPECT_EQ(digestOf(kHashTypeSha256Truncated, bytes).size(), 20u);
  EXPECT_EQ(digestOf(kHashTypeSha384, bytes).size(), 48u);
  EXPECT_TRUE(digestOf(7, bytes).empty());
  auto truncated = digestOf(kHashTypeSha256Truncated, bytes);
  auto full = digestOf(kHashTypeSha256, bytes);
  EXPECT_TRUE(std::equal(truncated.begin(), truncated.end(), full.begin()));
  EXPECT_EQ(full[0], 0xba);  // SHA-256("abc") = ba7816bf...
  EXPECT_GT(hashStrength(kHashTypeSha384), hashStrength(kHashTypeSha256));
  EXPECT_GT(hashStrength(kHashTypeSha256), hashStrength(kHashTypeSha256Truncated));
  EXPECT_GT(hashStrength(kHashTypeSha256Truncated), hashStrength(kHashTypeSha1));
}

// A slice of `codeLimit` bytes and a CodeDirectory whose slots hash it.
struct HashedCode {
  std::vector<std::uint8_t> slice;
  ByteBuilder cdBytes;
  CodeDirectory cd;
};

void buildHashedCode(HashedCode& code, CdShape shape) {
  code.slice.resize(shape.codeLimit);
  for (std::size_t i = 0; i < code.slice.size(); ++i) {
    code.slice[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  }
  auto built = buildCd(shape);
  code.cdBytes = built.bytes;
  ASSERT_TRUE(parse(code.cdBytes, shape.codeLimit, code.cd).ok());
  std::uint64_t page = code.cd.pageSize() == 0 ? shape.codeLimit : code.cd.pageSize();
  for (std::uint32_t i = 0; i < code.cd.nCodeSlots; ++i) {
    std::uint64_t start = i * page;
    std::uint64_t length = std::min<std::uint64_t>(page, shape.codeLimit - start);
    auto digest = digestOf(shape.hashType, ByteView(code.slice.data() + start, length));
    std::copy(digest.begin(), digest.end(),
              code.cdBytes.data().begin() + code.cd.hashOffset + i * shape.hashSize);
  }
}

TEST(CodePages, ShortLastPageAndEveryHashTypeVerify) {
  for (std::uint8_t type :
       {kHashTypeSha1, kHashTypeSha256, kHashTypeSha256Truncated, kHashTypeSha384}) {
    CdShape shape;
    shape.hashType = type;
    shape.hashSize = static_cast<std::uint8_t>(hashSizeOf(type));
    HashedCode code;
    buildHashedCode(code, shape);
    ByteView slice(code.slice.data(), code.slice.size());
    EXPECT_EQ(firstMismatchingPage(code.cd, slice, 1), std::nullopt) << int{type};
    code.slice.back() ^= 1;
    EXPECT_EQ(firstMismatchingPage(code.cd, slice, 1), 2u) << int{type};
  }
}

TEST(CodePages, PageSizeZeroHashesTheWholeLimitAsOnePage) {
  CdShape shape;
  shape.pageSizeLog2 = 0;
  HashedCode code;
  buildHashedCode(code, shape);
  ByteView slice(code.slice.data(), code.slice.size());
  EXPECT_EQ(code.cd.nCodeSlots, 1u);
  EXPECT_EQ(firstMismatchingPage(code.cd, slice, 4), std::nullopt);
  code.slice[5000] ^= 1;
  EXPECT_EQ(firstMismatchingPage(code.cd, slice, 4), 0u);
}

TEST(CodePages, LowestMismatchWinsWhateverTheThreadCount) {
  CdShape shape;
  // Enough pages for many runs of pages per worker, with mismatches in
  // several of them: whichever worker reaches a later one first, the
  // earliest is the answer.
  shape.codeLimit = 1000 * 4096;
  HashedCode code;
  buildHashedCode(code, shape);
  code.slice[900 * 4096] ^= 1;
  code.slice[130 * 4096 + 1] ^= 1;
  code.slice[71 * 4096 + 2] ^= 1;
  ByteView slice(code.slice.data(), code.slice.size());
  for (unsigned threads : {1u, 2u, 3u, 4u, 8u, 100u}) {
    EXPECT_EQ(firstMismatchingPage(code.cd, slice, threads), 71u) << threads;
  }
  code.slice[71 * 4096 + 2] ^= 1;
  code.slice[130 * 4096 + 1] ^= 1;
  for (unsigned threads : {1u, 4u}) {
    EXPECT_EQ(firstMismatchingPage(code.cd, slice, threads), 900u) << threads;
  }
}

TEST(CodePages, SeveralCodeDirectoriesShareTheThreadsEachWithItsOwnAnswer) {
  // Like the slices of a universal file and their CodeDirectories: one set
  // of threads takes the runs of every job, and a mismatch in one job
  // neither hides nor moves one in another.
  CdShape big;
  big.codeLimit = 300 * 4096;
  CdShape sha1 = big;
  sha1.hashType = kHashTypeSha1;
  sha1.hashSize = 20;
  CdShape small;  // fewer pages than one run
  std::vector<HashedCode> codes(4);
  buildHashedCode(codes[0], big);
  buildHashedCode(codes[1], sha1);
  buildHashedCode(codes[2], small);
  buildHashedCode(codes[3], big);
  codes[0].slice[250 * 4096] ^= 1;
  codes[0].slice[130 * 4096 + 9] ^= 1;
  codes[2].slice[1] ^= 1;
  ByteView shorter(codes[3].slice.data(), codes[3].slice.size() - 1);
  for (unsigned threads : {1u, 2u, 4u, 64u}) {
    std::vector<PageCheck::Job> jobs;
    for (const auto& code : codes) jobs.push_back({&code.cd, {code.slice.data(), code.slice.size()}});
    jobs.push_back({&codes[3].cd, shorter});
    PageCheck check(std::move(jobs), threads);
    check.finish();
    EXPECT_EQ(check.firstMismatch(0), 130u) << threads;
    EXPECT_EQ(check.firstMismatch(1), std::nullopt) << threads;
    EXPECT_EQ(check.firstMismatch(2), 0u) << threads;
    EXPECT_EQ(check.firstMismatch(3), std::nullopt) << threads;
    EXPECT_EQ(check.firstMismatch(4), 0u) << threads;  // the code runs past the slice
  }
}

TEST(CodePages, SliceShorterThanTheCodeLimitFails) {
  CdShape shape;
  HashedCode code;
  buildHashedCode(code, shape);
  ByteView shorter(code.slice.data(), code.slice.size() - 1);
  EXPECT_EQ(firstMismatchingPage(code.cd, shorter, 1), 0u);
}

}  // namespace
}  // namespace platform::security
