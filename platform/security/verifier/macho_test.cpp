#include "platform/security/verifier/macho.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/security/verifier/byte_builder.h"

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

// A universal file with each slice at the offset given, all with one alignment.
ByteBuilder fatFileAt(std::vector<ByteBuilder> slices, std::vector<std::uint32_t> offsets,
                      std::uint32_t align) {
  ByteBuilder b;
  b.u32be(0xcafebabe).u32be(static_cast<std::uint32_t>(slices.size()));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    ByteView v = slices[i].view();
    b.u32be(*v.readU32LE(4)).u32be(*v.readU32LE(8)).u32be(offsets[i]);
    b.u32be(static_cast<std::uint32_t>(slices[i].size())).u32be(align);
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    b.padTo(offsets[i]);
    b.bytes(slices[i].data());
  }
  return b;
}

// A thin slice in either byte order and word size: header, __LINKEDIT at
// [0x1000, 0x2000) and a code signature filling it, as PowerPC and Intel
// tools lay them out.
ByteBuilder orderedSlice(bool bigEndian, bool is64Bit, std::int32_t cpuType) {
  ByteBuilder b;
  auto u32 = [&](std::uint32_t v) { bigEndian ? b.u32be(v) : b.u32le(v); };
  auto word = [&](std::uint64_t v) {
    if (is64Bit) {
      bigEndian ? b.u64be(v) : b.u64le(v);
    } else {
      u32(static_cast<std::uint32_t>(v));
    }
  };
  std::uint32_t segmentSize = is64Bit ? 72 : 56;
  u32(is64Bit ? 0xfeedfacf : 0xfeedface);
  u32(static_cast<std::uint32_t>(cpuType));
  u32(0);
  u32(2);
  u32(2);
  u32(segmentSize + 16);
  u32(0);
  if (is64Bit) u32(0);
  u32(is64Bit ? 0x19 : 0x1);
  u32(segmentSize);
  b.text("__LINKEDIT", 16);
  word(0x1000);  // vmaddr
  word(0x1000);  // vmsize
  word(0x1000);  // fileoff
  word(0x1000);  // filesize
  u32(1);
  u32(1);
  u32(0);
  u32(0);
  u32(0x1d);
  u32(16);
  u32(0x1000);
  u32(0x1000);
  b.padTo(kSliceSize);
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

TEST(MachOContainer, EitherByteOrderAndWordSizeReadsTheSameLayout) {
  struct OrderCase {
    bool bigEndian;
    bool is64Bit;
    std::int32_t cpuType;
    const char* format;
  };
  const OrderCase cases[] = {
      {true, false, kCpuTypePowerPc, "Mach-O thin (ppc)"},
      {true, true, kCpuTypePowerPc64, "Mach-O thin (ppc64)"},
      {false, false, 7, "Mach-O thin (i386)"},
      {false, true, kCpuTypeX86_64, "Mach-O thin (x86_64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    MachOContainer container;
    auto status = parse(orderedSlice(c.bigEndian, c.is64Bit, c.cpuType), container);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(container.slices.size(), 1u);
    const MachOSlice& slice = container.slices[0];
    EXPECT_EQ(slice.bigEndian, c.bigEndian);
    EXPECT_EQ(slice.is64Bit, c.is64Bit);
    EXPECT_EQ(slice.cpuType, c.cpuType);
    ASSERT_TRUE(slice.signature.has_value());
    EXPECT_EQ(slice.signature->dataOffset, 0x1000u);
    EXPECT_EQ(slice.signature->dataSize, 0x1000u);
    EXPECT_EQ(containerFormat(container), c.format);
  }
}

TEST(MachOContainer, UniversalFileWithPowerPcAndIntelSlicesKeepsBoth) {
  auto b = fatFile({orderedSlice(true, false, kCpuTypePowerPc), thinSlice()});
  // fatFile reads the CPU little-endian; a PowerPC slice names it big-endian.
  b.setU32be(8, static_cast<std::uint32_t>(kCpuTypePowerPc));
  b.setU32be(12, 0);
  MachOContainer container;
  auto status = parse(b, container);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(container.slices.size(), 2u);
  EXPECT_TRUE(container.slices[0].bigEndian);
  EXPECT_FALSE(container.slices[1].bigEndian);
  EXPECT_EQ(containerFormat(container), "Mach-O universal (ppc x86_64)");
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
         b.setU32le(kCodeSignatureAt + 4, 24);
         b.setU32le(kSizeOfCmdsAt, 72 + 24);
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
      {"LC_MAIN retyped as a segment command",
       [] {
         auto b = thinSlice();
         b.setU32le(16, 3);
         b.setU32le(kSizeOfCmdsAt, 72 + 16 + 24);
         b.setU32le(kCodeSignatureAt + 16, 0x19);  // was LC_MAIN (0x80000028), 24 bytes
         b.setU32le(kCodeSignatureAt + 20, 24);
         return b;
       },
       SignatureError::kMalformedContainer,
       "segment command of 24 bytes is shorter than its header"},
      {"32-bit segment command in a 64-bit slice",
       [] {
         auto b = thinSlice();
         b.setU32le(kLinkEditAt, 0x1);
         return b;
       },
       SignatureError::kMalformedContainer, "32-bit segment command in a 64-bit slice"},
      {"64-bit segment command in a 32-bit slice",
       [] {
         auto b = orderedSlice(false, false, 7);
         b.setU32le(28, 0x19);
         return b;
       },
       SignatureError::kMalformedContainer, "64-bit segment command in a 32-bit slice"},
      {"sections past cmdsize in a segment other than __TEXT and __LINKEDIT",
       [] {
         auto b = thinSlice();
         std::string name("__DATA\0\0\0\0", 10);  // over __LINKEDIT: another segment now
         std::copy(name.begin(), name.end(), b.data().begin() + kLinkEditAt + 8);
         b.setU32le(kCodeSignatureAt, 0x2);  // and no signature to need it (LC_SYMTAB)
         b.setU32le(kCodeSignatureAt + 4, 16);
         b.setU32le(kLinkEditAt + 64, 1);
         return b;
       },
       SignatureError::kMalformedContainer, "segment __DATA does not hold exactly its 1 sections"},
      {"fat with no architectures",
       [] { return ByteBuilder().u32be(0xcafebabe).u32be(0).zeros(64); },
       SignatureError::kMalformedContainer, "fat header lists 0 architectures"},
      {"fat with too many", [] { return ByteBuilder().u32be(0xcafebabe).u32be(101).zeros(64); },
       SignatureError::kMalformedContainer, "fat header lists 101 architectures"},
      {"fat without room for the entry after the table",
       [] { return ByteBuilder().u32be(0xcafebabe).u32be(1).zeros(20); },
       SignatureError::kMalformedContainer, "fat table truncated"},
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
            "segment __TEXT does not hold exactly its 2 sections");
}

TEST(MachOContainer, StrictLayoutRefusesWhatOnlyStrictValidationRefuses) {
  struct StrictCase {
    const char* name;
    std::function<ByteBuilder()> build;
    const char* message;  // empty: sound under strict rules too
  };
  const StrictCase cases[] = {
      {"thin, ending with its last segment", [] { return thinSlice(); }, ""},
      {"universal, each slice where its alignment puts it",
       [] {
         return fatFile({thinSlice(), thinSlice(kCpuTypeArm64, 0)});
       },
       ""},
      {"bytes appended to a thin file", [] { return thinSlice().zeros(1); },
       "slice 0 (x86_64): data after the end of the last segment"},
      {"segment past the end of the slice",
       [] {
         auto b = thinSlice();
         b.setU32le(kLinkEditAt + 48, 0x1001);  // filesize
         return b;
       },
       "slice 0 (x86_64): a segment extends past the end of the slice"},
      {"non-zero byte in the gap before the first slice",
       [] {
         auto b = fatFile({thinSlice()});
         b.data()[0x800] = 1;
         return b;
       },
       "non-zero bytes before the fat slice at 4096"},
      {"a large gap after the fat table (the platform allows any)",
       [] { return fatFile({thinSlice()}, 11); }, ""},
      {"a gap between slices shorter than the next one's alignment",
       [] { return fatFileAt({thinSlice(), thinSlice(kCpuTypeArm64, 0)}, {0x4000, 0x8000}, 14); },
       ""},
      {"a gap between slices as long as the next one's alignment",
       [] { return fatFileAt({thinSlice(), thinSlice(kCpuTypeArm64, 0)}, {0x1000, 0x4000}, 12); },
       "gap before the fat slice at 16384 is not shorter than its alignment"},
      {"data after the last slice",
       [] {
         return fatFile({thinSlice(), thinSlice(kCpuTypeArm64, 0)}).zeros(16);
       },
       "data after the last fat slice"},
  };
  for (const auto& c : cases) {
    auto b = c.build();
    MachOContainer container;
    ASSERT_TRUE(parse(b, container).ok()) << c.name << ": the default rules accept it";
    Status status = checkStrictLayout(b.view(), container);
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(status.error,
              *c.message == 0 ? SignatureError::kNone : SignatureError::kMalformedContainer)
        << c.name;
  }
}

TEST(MachOContainer, ArchitectureNamesCoverKnownAndUnknownCpus) {
  EXPECT_EQ(architectureName(kCpuTypeX86_64), "x86_64");
  EXPECT_EQ(architectureName(kCpuTypeArm64), "arm64");
  EXPECT_EQ(architectureName(7), "i386");
  EXPECT_EQ(architectureName(0x12), "ppc");
  EXPECT_EQ(architectureName(0x01000012), "ppc64");
  EXPECT_EQ(architectureName(0x13), "cpu 0x13");
}

}  // namespace
}  // namespace platform::security
