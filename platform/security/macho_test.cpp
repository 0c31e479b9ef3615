#include "platform/security/macho.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/security/byte_builder.h"

namespace platform::security {
namespace {

using testing::ByteBuilder;

constexpr std::uint32_t kSliceSize = 0x2000;
constexpr std::size_t kSizeOfCmdsAt = 20;
constexpr std::size_t kLinkEditAt = 32;            // first load command
constexpr std::size_t kCodeSignatureAt = 32 + 72;  // second load command

// A thin 64-bit slice: header, __LINKEDIT at [0x1000, 0x2000), and a code
// signature filling __LINKEDIT.
ByteBuilder thinSlice(std::int32_t cpuType = kCpuTypeX86_64, std::int32_t cpuSubtype = 3) {
  ByteBuilder b;
  b.u32le(0xfeedfacf).u32le(static_cast<std::uint32_t>(cpuType));
  b.u32le(static_cast<std::uint32_t>(cpuSubtype))
      .u32le(2)
      .u32le(2)
      .u32le(72 + 16)
      .u32le(0)
      .u32le(0);
  b.u32le(0x19).u32le(72).text("__LINKEDIT", 16).u64le(0).u64le(0x1000).u64le(0x1000);
  b.u64le(0x1000).u32le(1).u32le(1).u32le(0).u32le(0);
  b.u32le(0x1d).u32le(16).u32le(0x1000).u32le(0x1000);
  b.padTo(kSliceSize);
  return b;
}

ByteBuilder fatFile(std::vector<ByteBuilder> slices, std::uint32_t align = 12) {
  ByteBuilder b;
  b.u32be(0xcafebabe).u32be(static_cast<std::uint32_t>(slices.size()));
  std::uint32_t offset = 0x1000;
  for (const auto& slice : slices) {
    ByteView v = slice.view();
    b.u32be(*v.readU32LE(4)).u32be(*v.readU32LE(8)).u32be(offset);
    b.u32be(static_cast<std::uint32_t>(slice.size())).u32be(align);
    offset += static_cast<std::uint32_t>(slice.size());
  }
  for (auto& slice : slices) {
    b.padTo(b.size() < 0x1000 ? 0x1000 : b.size());
    b.bytes(slice.data());
  }
  return b;
}

Status parse(const ByteBuilder& b, MachOContainer& container) {
  return parseContainer(b.view(), container);
}

TEST(MachOContainer, ThinSliceWithSignatureParses) {
  auto b = thinSlice();
  MachOContainer container;
  ASSERT_TRUE(parse(b, container).ok());
  ASSERT_EQ(container.slices.size(), 1u);
  EXPECT_EQ(container.kind, ContainerKind::kThin);
  ASSERT_TRUE(container.slices[0].signature.has_value());
  EXPECT_EQ(container.slices[0].signature->dataOffset, 0x1000u);
  EXPECT_EQ(containerFormat(container), "Mach-O thin (x86_64)");
}

TEST(MachOContainer, FatFileSplitsIntoSlicesAtTheirOffsets) {
  auto b = fatFile({thinSlice(), thinSlice(kCpuTypeArm64, 0)});
  MachOContainer container;
  ASSERT_TRUE(parse(b, container).ok()) << parse(b, container).message;
  ASSERT_EQ(container.slices.size(), 2u);
  EXPECT_EQ(container.slices[1].offset, 0x3000u);
  EXPECT_EQ(container.slices[1].cpuType, kCpuTypeArm64);
  EXPECT_EQ(containerFormat(container), "Mach-O universal (x86_64 arm64)");
}

struct MalformedCase {
  const char* name;
  std::function<ByteBuilder()> build;
  SignatureError error;
  const char* message;
};

TEST(MachOContainer, EachUnsoundLayoutIsRefusedWithItsReason) {
  const MalformedCase cases[] = {
      {"empty", [] { return ByteBuilder(); }, SignatureError::kNotMachO,
       "file too short for a Mach-O magic"},
      {"unknown magic", [] { return ByteBuilder().u32be(0x7f454c46).zeros(64); },
       SignatureError::kNotMachO, "not a Mach-O or universal file"},
      {"big-endian Mach-O", [] { return ByteBuilder().u32be(0xfeedfacf).zeros(64); },
       SignatureError::kMalformedContainer, "big-endian Mach-O is not supported"},
      {"header truncated", [] { return ByteBuilder().u32le(0xfeedfacf).zeros(8); },
       SignatureError::kMalformedContainer, "Mach-O header truncated"},
      {"sizeofcmds past slice",
       [] {
         auto b = thinSlice();
         b.setU32le(kSizeOfCmdsAt, kSliceSize);
         return b;
       },
       SignatureError::kMalformedContainer, "load commands extend past the slice"},
      {"command past sizeofcmds",
       [] {
         auto b = thinSlice();
         b.setU32le(kSizeOfCmdsAt, 72 + 8);
         return b;
       },
       SignatureError::kMalformedContainer, "load command 1 extends past sizeofcmds"},
      {"command size below 8",
       [] {
         auto b = thinSlice();
         b.setU32le(kLinkEditAt + 4, 4);
         return b;
       },
       SignatureError::kMalformedContainer, "load command 0 extends past sizeofcmds"},
      {"signature command size",
       [] {
         auto b = thinSlice();
         b.setU32le(kLinkEditAt + 4, 56);  // the segment shrinks: the signature command grows
         b.setU32le(kLinkEditAt + 56, 0x1d);
         b.setU32le(kLinkEditAt + 60, 32);
         return b;
       },
       SignatureError::kMalformedContainer, "LC_CODE_SIGNATURE cmdsize is not 16"},
      {"two signatures",
       [] {
         auto b = thinSlice();
         b.setU32le(kLinkEditAt, 0x1d);
         b.setU32le(kLinkEditAt + 4, 16);
         b.setU32le(kLinkEditAt + 16, 0x1d);
         b.setU32le(kLinkEditAt + 20, 72 - 16);
         return b;
       },
       SignatureError::kMalformedContainer, "more than one LC_CODE_SIGNATURE"},
      {"signature past slice",
       [] {
         auto b = thinSlice();
         b.setU32le(kCodeSignatureAt + 12, 0x1001);
         return b;
       },
       SignatureError::kMalformedContainer, "code signature lies outside the slice"},
      {"signature before __LINKEDIT",
       [] {
         auto b = thinSlice();
         b.setU32le(kCodeSignatureAt + 8, 0x800);
         return b;
       },
       SignatureError::kMalformedContainer, "code signature lies outside __LINKEDIT"},
      {"no __LINKEDIT",
       [] {
         auto b = thinSlice();
         b.data()[kLinkEditAt + 8 + 2] = 'X';
         return b;
       },
       SignatureError::kMalformedContainer, "code signature without a __LINKEDIT segment"},
      {"fat with no architectures",
       [] { return ByteBuilder().u32be(0xcafebabe).u32be(0).zeros(64); },
       SignatureError::kMalformedContainer, "fat header lists 0 architectures"},
      {"fat with too many", [] { return ByteBuilder().u32be(0xcafebabe).u32be(65).zeros(64); },
       SignatureError::kMalformedContainer, "fat header lists 65 architectures"},
      {"fat table truncated", [] { return ByteBuilder().u32be(0xcafebabe).u32be(3).zeros(20); },
       SignatureError::kMalformedContainer, "fat table truncated"},
      {"fat slice past file",
       [] {
         auto b = fatFile({thinSlice()});
         b.setU32be(8 + 12, kSliceSize + 1);
         return b;
       },
       SignatureError::kMalformedContainer, "fat entry 0 lies outside the file"},
      {"fat slice misaligned", [] { return fatFile({thinSlice()}, 14); },
       SignatureError::kMalformedContainer, "fat entry 0 is not aligned to 2^14"},
      {"fat slice over header",
       [] {
         auto b = fatFile({thinSlice()}, 0);
         b.setU32be(8 + 8, 8);
         return b;
       },
       SignatureError::kMalformedContainer, "fat entry 0 overlaps the fat header"},
      {"fat slices overlap",
       [] {
         auto b = fatFile({thinSlice(), thinSlice(kCpuTypeArm64, 0)});
         b.setU32be(8 + 20 + 8, 0x2000);
         return b;
       },
       SignatureError::kMalformedContainer, "fat slices overlap"},
      {"fat CPU differs from slice",
       [] {
         auto b = fatFile({thinSlice()});
         b.setU32be(8 + 4, 0x80000003);
         return b;
       },
       SignatureError::kMalformedContainer, "fat entry 0 names a CPU that differs from its slice"},
      {"fat slice not Mach-O",
       [] {
         auto b = fatFile({thinSlice()});
         b.setU32be(0x1000, 0);
         return b;
       },
       SignatureError::kMalformedContainer, "fat entry 0: slice is not Mach-O"},
  };
  for (const auto& c : cases) {
    MachOContainer container;
    Status status = parse(c.build(), container);
    EXPECT_EQ(status.error, c.error) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
  }
}

TEST(MachOContainer, SliceWithoutSignatureCommandIsUnsignedNotMalformed) {
  auto b = thinSlice();
  b.setU32le(16, 1);  // only the segment command remains
  b.setU32le(kSizeOfCmdsAt, 72);
  MachOContainer container;
  ASSERT_TRUE(parse(b, container).ok());
  EXPECT_FALSE(container.slices[0].signature.has_value());
}

// A thin slice whose only command is a __TEXT segment with one section.
ByteBuilder sliceWithTextSection(const char* sectionName, std::uint64_t size, std::uint32_t offset,
                                 std::uint32_t sectionCount = 1) {
  ByteBuilder b;
  b.u32le(0xfeedfacf).u32le(kCpuTypeX86_64).u32le(3).u32le(2).u32le(1).u32le(72 + 80);
  b.u32le(0).u32le(0);
  b.u32le(0x19).u32le(72 + 80).text("__TEXT", 16).u64le(0).u64le(0x1000).u64le(0).u64le(0x1000);
  b.u32le(5).u32le(5).u32le(sectionCount).u32le(0);
  b.text(sectionName, 16).text("__TEXT", 16).u64le(offset).u64le(size).u32le(offset);
  b.u32le(0).u32le(0).u32le(0).u32le(0).u32le(0).u32le(0).u32le(0);
  b.padTo(0x1000);
  return b;
}

TEST(MachOContainer, EmbeddedInfoPlistSectionIsFoundInsideTheSlice) {
  auto b = sliceWithTextSection("__info_plist", 0x20, 0x800);
  MachOContainer container;
  ASSERT_TRUE(parse(b, container).ok()) << parse(b, container).message;
  ASSERT_TRUE(container.slices[0].embeddedInfoPlist.has_value());
  EXPECT_EQ(container.slices[0].embeddedInfoPlist->data(), b.view().data() + 0x800);
  EXPECT_EQ(container.slices[0].embeddedInfoPlist->size(), 0x20u);

  auto other = sliceWithTextSection("__info_plistx", 0x20, 0x800);
  ASSERT_TRUE(parse(other, container).ok());
  EXPECT_FALSE(container.slices[0].embeddedInfoPlist.has_value()) << "names match exactly";

  EXPECT_EQ(parse(sliceWithTextSection("__info_plist", 0x900, 0x800), container).message,
            "__info_plist section lies outside the slice");
  EXPECT_EQ(parse(sliceWithTextSection("__info_plist", 0x20, 0x800, 2), container).message,
            "__TEXT sections extend past their load command");
}

TEST(MachOContainer, ArchitectureNamesCoverKnownAndUnknownCpus) {
  EXPECT_EQ(architectureName(kCpuTypeX86_64), "x86_64");
  EXPECT_EQ(architectureName(kCpuTypeArm64), "arm64");
  EXPECT_EQ(architectureName(7), "i386");
  EXPECT_EQ(architectureName(0x12), "cpu 0x12");
}

}  // namespace
}  // namespace platform::security
