#include "tests/support/test-signer/signer/test_signer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test-signer/signer/testing/signer_test_helpers.h"

namespace test_signer {
namespace {

using testing::parseCodeDirectory;
using testing::parseSlice;
using testing::u32be;

MachOFile build(const MachOOptions& options) {
  Result<MachOFile> built = buildMachO(options);
  EXPECT_TRUE(built) << built.error;
  return built ? std::move(*built.value) : MachOFile{};
}

MachOOptions thin(SliceOptions slice) {
  MachOOptions options;
  options.slices = {std::move(slice)};
  return options;
}

std::span<const uint8_t> sliceOf(const MachOFile& file, size_t i) {
  return std::span(file.bytes).subspan(file.slices[i].offset, file.slices[i].size);
}

// Every hash a CodeDirectory holds, recomputed from the slice.
void expectHashesMatch(const testing::ParsedSlice& slice, uint32_t cdSlot) {
  ASSERT_TRUE(slice.blobs.contains(cdSlot));
  testing::ParsedCodeDirectory cd = parseCodeDirectory(slice.blobs.at(cdSlot));
  HashType type = static_cast<HashType>(cd.hashType);
  ASSERT_EQ(cd.hashSize, hashSizeOf(type));
  const size_t page = size_t{1} << cd.pageSizeLog2;
  ASSERT_EQ(cd.nCode, (cd.codeLimit + page - 1) / page);
  for (uint32_t i = 0; i < cd.nCode; ++i) {
    size_t begin = i * page;
    size_t length = std::min<size_t>(page, cd.codeLimit - begin);
    EXPECT_EQ(cd.codeSlot(i), slotHash(type, slice.bytes.subspan(begin, length))) << "page " << i;
  }
  for (uint32_t n = 1; n <= cd.nSpecial; ++n) {
    auto blob = slice.blobs.find(n);
    if (blob != slice.blobs.end()) {
      EXPECT_EQ(cd.specialSlot(n), slotHash(type, blob->second)) << "special slot " << n;
    }
  }
}

struct LayoutCase {
  const char* name;
  Cpu cpu;
  FileType fileType;
  uint32_t version;
  std::vector<HashType> hashTypes;
  uint32_t cputype;
  uint32_t filetype;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SignedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SignedLayout, FollowsTheEmbeddedSignatureLayoutAndHashesEveryPage) {
  const LayoutCase& c = GetParam();
  SliceOptions slice;
  slice.cpu = c.cpu;
  slice.fileType = c.fileType;
  slice.codePages = 5;
  slice.sign.codeDirectoryVersion = c.version;
  slice.sign.hashTypes = c.hashTypes;
  MachOFile file = build(thin(slice));
  ASSERT_EQ(file.slices.size(), 1u);
  testing::ParsedSlice p = parseSlice(file.bytes);

  EXPECT_EQ(p.cputype, c.cputype);
  EXPECT_EQ(p.filetype, c.filetype);
  EXPECT_TRUE(p.codeSignatureIsLastCommand);
  EXPECT_EQ(p.dataoff % 16, 0u);
  EXPECT_EQ(p.dataoff + p.datasize, file.bytes.size());
  EXPECT_EQ(p.linkeditEnd, file.bytes.size());
  EXPECT_TRUE(std::is_sorted(p.slotOrder.begin(), p.slotOrder.end()));
  // Nothing but zeros after the SuperBlob.
  auto padding = std::span(file.bytes).subspan(p.dataoff + p.superBlobLength);
  EXPECT_TRUE(std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; }));

  for (size_t i = 0; i < c.hashTypes.size(); ++i) {
    uint32_t slot = i == 0 ? kSlotCodeDirectory : kSlotAlternateCodeDirectories + uint32_t(i - 1);
    SCOPED_TRACE(slot);
    ASSERT_TRUE(p.blobs.contains(slot));
    testing::ParsedCodeDirectory cd = parseCodeDirectory(p.blobs.at(slot));
    EXPECT_EQ(cd.version, c.version);
    EXPECT_EQ(cd.hashType, static_cast<uint8_t>(c.hashTypes[i]));
    EXPECT_EQ(cd.codeLimit, p.dataoff);
    EXPECT_EQ(cd.pageSizeLog2, 12);
    EXPECT_EQ(cd.identifier, "com.tarvo.vesk");
    EXPECT_EQ(cd.teamId, c.version >= 0x20200 ? "T4RV0K3M9Q" : "");
    EXPECT_EQ(cd.nSpecial, 2u);  // the requirements blob is the highest slot present
    EXPECT_EQ(cdHash(c.hashTypes[i], p.blobs.at(slot)), file.slices[0].cdHashes[i]);
    expectHashesMatch(p, slot);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SignedLayout,
                         ::testing::Values(LayoutCase{"X86Executable",
                                                      Cpu::kX86_64,
                                                      FileType::kExecute,
                                                      0x20500,
                                                      {HashType::kSha256},
                                                      0x01000007,
                                                      2},
                                           LayoutCase{"Arm64Bundle",
                                                      Cpu::kArm64,
                                                      FileType::kBundle,
                                                      0x20400,
                                                      {HashType::kSha256},
                                                      0x0100000c,
                                                      8},
                                           LayoutCase{"EarliestVersionSha1",
                                                      Cpu::kX86_64,
                                                      FileType::kExecute,
                                                      0x20001,
                                                      {HashType::kSha1},
                                                      0x01000007,
                                                      2},
                                           LayoutCase{"NewestVersionSha384",
                                                      Cpu::kArm64,
                                                      FileType::kExecute,
                                                      0x20600,
                                                      {HashType::kSha384},
                                                      0x0100000c,
                                                      2},
                                           LayoutCase{"TruncatedSha256",
                                                      Cpu::kX86_64,
                                                      FileType::kBundle,
                                                      0x20200,
                                                      {HashType::kSha256Truncated},
                                                      0x01000007,
                                                      8},
                                           LayoutCase{"Sha1WithSha256Alternate",
                                                      Cpu::kX86_64,
                                                      FileType::kExecute,
                                                      0x20500,
                                                      {HashType::kSha1, HashType::kSha256},
                                                      0x01000007,
                                                      2}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(TeamIdentifier, ComesFromTheSigningLeafUnlessChosen) {
  struct Case {
    const char* leaf;
    std::optional<std::string> chosen;
    std::string expected;
  };
  const Case cases[] = {
      {"leaf-tarvo", std::nullopt, "T4RV0K3M9Q"},
      {"leaf-foreign", std::nullopt, "F0RE1GN7QZ"},
      {"leaf-tarvo", "F0RE1GN7QZ", "F0RE1GN7QZ"},
      {"leaf-tarvo", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf + (" " + c.chosen.value_or("(unset)")));
    SliceOptions slice;
    slice.sign.signer = c.leaf;
    slice.sign.teamId = c.chosen;
    MachOFile file = build(thin(slice));
    testing::ParsedSlice p = parseSlice(file.bytes);
    EXPECT_EQ(parseCodeDirectory(p.blobs.at(kSlotCodeDirectory)).teamId, c.expected);
    Bytes designated = requirement::developerIdDesignated("com.tarvo.vesk", c.expected);
    auto stored = p.blobs.at(kSlotRequirements);
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), designated);
  }
}

TEST(SpecialSlots, InfoPlistResourcesAndEntitlementsAreBoundWithTheirOwnBytes) {
  SliceOptions slice;
  slice.sign.infoPlist = bytesOf("<plist>info</plist>");
  slice.sign.codeResources = bytesOf("<plist>resources</plist>");
  slice.sign.entitlementsXml = bytesOf("<plist>entitlements</plist>");
  MachOFile file = build(thin(slice));
  testing::ParsedSlice p = parseSlice(file.bytes);
  testing::ParsedCodeDirectory cd = parseCodeDirectory(p.blobs.at(kSlotCodeDirectory));
  ASSERT_EQ(cd.nSpecial, 5u);
  EXPECT_EQ(cd.specialSlot(1), slotHash(HashType::kSha256, *slice.sign.infoPlist));
  EXPECT_EQ(cd.specialSlot(3), slotHash(HashType::kSha256, *slice.sign.codeResources));
  EXPECT_EQ(cd.specialSlot(4), Bytes(32, 0));
  ASSERT_TRUE(p.blobs.contains(kSlotEntitlements));
  EXPECT_EQ(u32be(p.blobs.at(kSlotEntitlements), 0), kEntitlementsMagic);
  EXPECT_FALSE(p.blobs.contains(kSlotInfoPlist));
  expectHashesMatch(p, kSlotCodeDirectory);
}

TEST(AdhocAndUnsigned, AdhocHasTheFlagNoTeamAndNoCertificates) {
  SliceOptions slice;
  slice.sign.kind = SignatureKind::kAdhoc;
  MachOFile file = build(thin(slice));
  testing::ParsedSlice p = parseSlice(file.bytes);
  testing::ParsedCodeDirectory cd = parseCodeDirectory(p.blobs.at(kSlotCodeDirectory));
  EXPECT_TRUE(cd.flags & kFlagAdhoc);
  EXPECT_EQ(cd.teamId, "");
  EXPECT_FALSE(p.blobs.contains(kSlotSignature));
  EXPECT_FALSE(p.blobs.contains(kSlotRequirements));
  expectHashesMatch(p, kSlotCodeDirectory);

  slice.sign.adhocEmptySignatureBlob = true;
  MachOFile wrapped = build(thin(slice));
  testing::ParsedSlice withWrapper = parseSlice(wrapped.bytes);
  ASSERT_TRUE(withWrapper.blobs.contains(kSlotSignature));
  EXPECT_EQ(withWrapper.blobs.at(kSlotSignature).size(), 8u);
}

TEST(AdhocAndUnsigned, UnsignedHasNoCodeSignatureCommand) {
  SliceOptions slice;
  slice.sign.kind = SignatureKind::kUnsigned;
  MachOFile file = build(thin(slice));
  testing::ParsedSlice p = parseSlice(file.bytes);
  EXPECT_EQ(p.dataoff, 0u);
  EXPECT_EQ(p.linkeditEnd, file.bytes.size());
  EXPECT_EQ(file.slices[0].signatureSize, 0u);
}

TEST(Fat, SlicesAreAlignedAndTheTableMatchesEachSlice) {
  for (bool fat64 : {false, true}) {
    SCOPED_TRACE(fat64 ? "fat64" : "fat");
    MachOOptions options;
    options.slices = {SliceOptions{}, SliceOptions{}};
    options.slices[1].cpu = Cpu::kArm64;
    options.slices[1].sign.identifier = "com.tarvo.vesk.arm";
    options.fat64 = fat64;
    MachOFile file = build(options);
    ASSERT_EQ(file.slices.size(), 2u);
    EXPECT_EQ(u32be(file.bytes, 0), fat64 ? 0xcafebabfu : 0xcafebabeu);
    EXPECT_EQ(u32be(file.bytes, 4), 2u);
    const size_t entry = fat64 ? 32 : 20;
    for (size_t i = 0; i < 2; ++i) {
      size_t at = 8 + i * entry;
      uint64_t offset =
          fat64 ? (uint64_t(u32be(file.bytes, at + 8)) << 32 | u32be(file.bytes, at + 12))
                : u32be(file.bytes, at + 8);
      uint32_t align = u32be(file.bytes, at + (fat64 ? 24 : 16));
      EXPECT_EQ(offset, file.slices[i].offset);
      EXPECT_EQ(offset % (uint64_t{1} << align), 0u);
      testing::ParsedSlice p = parseSlice(sliceOf(file, i));
      EXPECT_EQ(u32be(file.bytes, at), p.cputype);
      EXPECT_EQ(u32be(file.bytes, at + 4), p.cpusubtype);
      EXPECT_EQ(p.dataoff + p.datasize, file.slices[i].size);
      expectHashesMatch(p, kSlotCodeDirectory);
    }
    EXPECT_LE(file.slices[0].offset + file.slices[0].size, file.slices[1].offset);
    EXPECT_EQ(parseCodeDirectory(parseSlice(sliceOf(file, 1)).blobs.at(0)).identifier,
              "com.tarvo.vesk.arm");
  }
}

TEST(Fat, EntryMismatchChangesOnlyTheTable) {
  MachOOptions options;
  options.slices = {SliceOptions{}, SliceOptions{}};
  options.slices[1].cpu = Cpu::kArm64;
  options.fatEntryMismatch = true;
  MachOFile file = build(options);
  testing::ParsedSlice p = parseSlice(sliceOf(file, 0));
  EXPECT_NE(u32be(file.bytes, 12), p.cpusubtype);
  expectHashesMatch(p, kSlotCodeDirectory);
}

// Which hashes of the slot-0 CodeDirectory no longer match the file.
std::vector<std::string> mismatches(std::span<const uint8_t> sliceBytes) {
  testing::ParsedSlice p = parseSlice(sliceBytes);
  testing::ParsedCodeDirectory cd = parseCodeDirectory(p.blobs.at(kSlotCodeDirectory));
  HashType type = static_cast<HashType>(cd.hashType);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < cd.nCode; ++i) {
    size_t begin = i * 4096;
    size_t length = std::min<size_t>(4096, cd.codeLimit - begin);
    if (cd.codeSlot(i) != slotHash(type, p.bytes.subspan(begin, length))) {
      out.push_back("page " + std::to_string(i));
    }
  }
  for (uint32_t n = 1; n <= cd.nSpecial; ++n) {
    auto blob = p.blobs.find(n);
    Bytes expected = blob == p.blobs.end() ? Bytes(cd.hashSize, 0) : slotHash(type, blob->second);
    if (cd.specialSlot(n) != expected) out.push_back("special " + std::to_string(n));
  }
  return out;
}

TEST(Faults, TamperedPageBreaksThatPageOnlyAndOnlyInItsSlice) {
  MachOOptions options;
  options.slices = {SliceOptions{}, SliceOptions{}};
  options.slices[1].cpu = Cpu::kArm64;
  options.slices[1].sign.faults.tamperedPage = 2;
  MachOFile file = build(options);
  EXPECT_EQ(mismatches(sliceOf(file, 0)), std::vector<std::string>{});
  EXPECT_EQ(mismatches(sliceOf(file, 1)), std::vector<std::string>{"page 2"});
}

TEST(Faults, TamperedRequirementsBreakSpecialSlotTwo) {
  SliceOptions slice;
  slice.sign.faults.tamperedBlobSlot = kSlotRequirements;
  EXPECT_EQ(mismatches(build(thin(slice)).bytes), std::vector<std::string>{"special 2"});
}

TEST(Faults, UnboundEntitlementsLeaveTheirSlotZero) {
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "given entitlements" : "placeholder entitlements");
    SliceOptions slice;
    if (given) slice.sign.entitlementsXml = bytesOf("<plist/>");
    slice.sign.faults.unboundEntitlements = true;
    MachOFile file = build(thin(slice));
    testing::ParsedSlice p = parseSlice(file.bytes);
    EXPECT_TRUE(p.blobs.contains(kSlotEntitlements));
    EXPECT_EQ(parseCodeDirectory(p.blobs.at(kSlotCodeDirectory)).nSpecial, 2u);
  }
}

TEST(Faults, ForgedAlternateFollowsTheBoundOnesAndHashesTheCode) {
  SliceOptions slice;
  slice.sign.hashTypes = {HashType::kSha1, HashType::kSha256};
  slice.sign.faults.forgedAlternateCodeDirectory = HashType::kSha384;
  MachOFile file = build(thin(slice));
  testing::ParsedSlice p = parseSlice(file.bytes);
  ASSERT_TRUE(p.blobs.contains(kSlotAlternateCodeDirectories + 1));
  EXPECT_EQ(parseCodeDirectory(p.blobs.at(kSlotAlternateCodeDirectories + 1)).hashType,
            static_cast<uint8_t>(HashType::kSha384));
  expectHashesMatch(p, kSlotAlternateCodeDirectories + 1);
  EXPECT_EQ(file.slices[0].cdHashes.size(), 2u);  // the forged one is not among the bound
}

TEST(Faults, ImpossibleTamperIsAnErrorNotASilentNoOp) {
  struct Case {
    SignatureKind kind;
    bool signedAttributes;
    Faults faults;
    const char* error;
  };
  Faults page;
  page.tamperedPage = 1;
  Faults digest;
  digest.wrongMessageDigest = true;
  Faults forged;
  forged.forgedAlternateCodeDirectory = HashType::kSha384;
  const Case cases[] = {
      {SignatureKind::kUnsigned, true, page, "an unsigned slice has no signature to break"},
      {SignatureKind::kUnsigned, true, forged, "an unsigned slice has no signature to break"},
      {SignatureKind::kAdhoc, true, digest, "an ad hoc signature has no CMS to break"},
      {SignatureKind::kSigned, false, digest,
       "without signed attributes there is no messageDigest or CDHashes to break"},
  };
  for (const Case& c : cases) {
    SliceOptions shaped;
    shaped.sign.kind = c.kind;
    shaped.sign.signedAttributes = c.signedAttributes;
    shaped.sign.faults = c.faults;
    Result<MachOFile> refused = buildMachO(thin(shaped));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error, c.error);
  }
  SliceOptions slice;
  slice.sign.faults.tamperedPage = 99;
  EXPECT_FALSE(buildMachO(thin(slice)));
  slice.sign.faults = {};
  slice.sign.kind = SignatureKind::kAdhoc;
  slice.sign.faults.tamperedBlobSlot = kSlotSignature;
  Result<MachOFile> built = buildMachO(thin(slice));
  EXPECT_FALSE(built);
  EXPECT_EQ(built.error, "no blob in slot 65536");
}

TEST(Errors, UnknownSignerIsReportedWithItsPath) {
  SliceOptions slice;
  slice.sign.signer = "no-such-leaf";
  Result<MachOFile> built = buildMachO(thin(slice));
  EXPECT_FALSE(built);
  EXPECT_EQ(built.error, "cannot open " + testing::pkiPath("no-such-leaf") + ".pem");
}

}  // namespace
}  // namespace test_signer
