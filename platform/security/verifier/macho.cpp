#include "platform/security/verifier/macho.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::security {

namespace {

constexpr std::uint32_t kMachMagic32 = 0xfeedface;
constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kMachCigam32 = 0xcefaedfe;
constexpr std::uint32_t kMachCigam64 = 0xcffaedfe;
constexpr std::uint32_t kFatMagic = 0xcafebabe;
constexpr std::uint32_t kFatMagic64 = 0xcafebabf;
constexpr std::uint32_t kMaxFatArchitectures = 100;  // MAX_ARCH_COUNT, macho++.h
constexpr std::uint32_t kMaxFatAlignment = 31;
constexpr std::uint32_t kMaxStrictAlignment = 30;

constexpr std::uint32_t kLoadCommandSegment = 0x1;
constexpr std::uint32_t kLoadCommandSegment64 = 0x19;
constexpr std::uint32_t kLoadCommandCodeSignature = 0x1d;

Status malformed(std::string message) {
  Status status;
  status.error = SignatureError::kMalformedContainer;
  status.message = std::move(message);
  return status;
}

// Header and load-command words in the slice's own byte order: little-endian
// for Intel and ARM, big-endian for PowerPC. (Code signature blobs are
// big-endian whatever the slice.)
struct SliceWords {
  ByteView bytes;
  bool bigEndian = false;

  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    return bigEndian ? bytes.readU32BE(at) : bytes.readU32LE(at);
  }
  std::optional<std::uint64_t> u64(std::uint64_t at) const {
    return bigEndian ? bytes.readU64BE(at) : bytes.readU64LE(at);
  }
};

struct Segment {
  std::uint64_t fileOffset = 0;
  std::uint64_t fileSize = 0;
};

std::optional<Segment> readSegment(SliceWords command, bool is64Bit) {
  Segment segment;
  if (is64Bit) {
    auto offset = command.u64(40);
    auto size = command.u64(48);
    if (!offset || !size) return std::nullopt;
    segment = {*offset, *size};
  } else {
    auto offset = command.u32(32);
    auto size = command.u32(36);
    if (!offset || !size) return std::nullopt;
    segment = {*offset, *size};
  }
  return segment;
}

struct LoadCommandScan {
  std::optional<CodeSignatureLocation> signature;
  std::optional<Segment> linkEdit;
  std::optional<Segment> infoPlist;  // file range of __TEXT,__info_plist
  std::uint64_t segmentsEnd = 0;     // saturates rather than wraps
};

bool hasName(ByteView command, std::uint64_t at, const char* name) {
  auto field = command.sub(at, 16);
  if (!field) return false;
  std::size_t length = std::strlen(name);
  return std::memcmp(field->data(), name, length) == 0 &&
         std::all_of(field->data() + length, field->data() + 16,
                     [](std::uint8_t b) { return b == 0; });
}

// segment_command_64 is 72 bytes and each section_64 80; segment_command
// 56 and section 68. The section count is at +64 or +48.
constexpr std::uint64_t segmentHeaderSize(bool is64Bit) { return is64Bit ? 72 : 56; }
constexpr std::uint64_t sectionSize(bool is64Bit) { return is64Bit ? 80 : 68; }

std::string segmentName(ByteView command) {
  auto field = command.sub(8, 16);
  if (!field) return {};
  const char* text = reinterpret_cast<const char*>(field->data());
  return std::string(text, strnlen(text, 16));
}

// A segment command is exactly its header and its sections, whatever the
// segment: the loader reads every one of them.
Status checkSegmentCommand(SliceWords command, bool is64Bit) {
  std::uint64_t headerSize = segmentHeaderSize(is64Bit);
  if (command.bytes.size() < headerSize) {
    return malformed("segment command of " + std::to_string(command.bytes.size()) +
                     " bytes is shorter than its header");
  }
  std::uint64_t count = *command.u32(is64Bit ? 64 : 48);
  if (command.bytes.size() != headerSize + count * sectionSize(is64Bit)) {
    return malformed("segment " + segmentName(command.bytes) + " does not hold exactly its " +
                     std::to_string(count) + " sections");
  }
  return Status::success();
}

// The sections of a __TEXT segment command (already sized by
// checkSegmentCommand): section_64 has size u64 at +40 and offset u32 at
// +48; section size u32 at +36 and offset at +40.
void scanTextSections(SliceWords command, bool is64Bit, LoadCommandScan& scan) {
  std::uint32_t count = *command.u32(is64Bit ? 64 : 48);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t at = segmentHeaderSize(is64Bit) + sectionSize(is64Bit) * i;
    if (!hasName(command.bytes, at, "__info_plist")) continue;
    std::uint64_t size = is64Bit ? *command.u64(at + 40) : *command.u32(at + 36);
    std::uint32_t offset = *command.u32(at + (is64Bit ? 48 : 40));
    scan.infoPlist = Segment{offset, size};
  }
}

Status scanSegment(SliceWords command, std::uint32_t type, bool is64Bit, LoadCommandScan& scan) {
  if ((type == kLoadCommandSegment64) != is64Bit) {
    return malformed(is64Bit ? "32-bit segment command in a 64-bit slice"
                             : "64-bit segment command in a 32-bit slice");
  }
  auto status = checkSegmentCommand(command, is64Bit);
  if (!status.ok()) return status;
  Segment segment = *readSegment(command, is64Bit);
  std::uint64_t end = segment.fileSize > UINT64_MAX - segment.fileOffset
                          ? UINT64_MAX
                          : segment.fileOffset + segment.fileSize;
  if (segment.fileSize != 0) scan.segmentsEnd = std::max(scan.segmentsEnd, end);
  if (hasName(command.bytes, 8, "__LINKEDIT")) scan.linkEdit = segment;
  if (hasName(command.bytes, 8, "__TEXT")) scanTextSections(command, is64Bit, scan);
  return Status::success();
}

Status scanLoadCommand(SliceWords command, std::uint32_t type, bool is64Bit,
                       LoadCommandScan& scan) {
  if (type == kLoadCommandCodeSignature) {
    if (scan.signature) return malformed("more than one LC_CODE_SIGNATURE");
    if (command.bytes.size() != 16) return malformed("LC_CODE_SIGNATURE cmdsize is not 16");
    scan.signature = CodeSignatureLocation{*command.u32(8), *command.u32(12)};
  } else if (type == kLoadCommandSegment || type == kLoadCommandSegment64) {
    return scanSegment(command, type, is64Bit, scan);
  }
  return Status::success();
}

Status checkSignaturePlace(const LoadCommandScan& scan, ByteView slice) {
  if (!scan.signature) return Status::success();
  const auto& place = *scan.signature;
  if (!slice.contains(place.dataOffset, place.dataSize)) {
    return malformed("code signature lies outside the slice");
  }
  if (!scan.linkEdit) return malformed("code signature without a __LINKEDIT segment");
  const auto& linkEdit = *scan.linkEdit;
  std::uint64_t end = std::uint64_t{place.dataOffset} + place.dataSize;
  if (place.dataOffset < linkEdit.fileOffset ||
      linkEdit.fileSize > UINT64_MAX - linkEdit.fileOffset ||
      end > linkEdit.fileOffset + linkEdit.fileSize) {
    return malformed("code signature lies outside __LINKEDIT");
  }
  return Status::success();
}

Status parseSlice(ByteView bytes, MachOSlice& slice) {
  auto magic = bytes.readU32LE(0);
  if (!magic) return malformed("slice shorter than a Mach-O magic");
  // A big-endian slice's magic reads byte-swapped in little-endian order.
  slice.bigEndian = *magic == kMachCigam32 || *magic == kMachCigam64;
  if (*magic != kMachMagic32 && *magic != kMachMagic64 && !slice.bigEndian) {
    return malformed("slice is not Mach-O");
  }
  slice.is64Bit = *magic == kMachMagic64 || *magic == kMachCigam64;
  SliceWords header{bytes, slice.bigEndian};
  std::uint64_t headerSize = slice.is64Bit ? 32 : 28;
  if (bytes.size() < headerSize) return malformed("Mach-O header truncated");
  slice.cpuType = static_cast<std::int32_t>(*header.u32(4));
  slice.cpuSubtype = static_cast<std::int32_t>(*header.u32(8));
  slice.fileType = *header.u32(12);
  std::uint32_t commandCount = *header.u32(16);
  std::uint32_t commandsSize = *header.u32(20);
  auto commandBytes = bytes.sub(headerSize, commandsSize);
  if (!commandBytes) return malformed("load commands extend past the slice");
  SliceWords commands{*commandBytes, slice.bigEndian};

  LoadCommandScan scan;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < commandCount; ++i) {
    auto type = commands.u32(offset);
    auto size = commands.u32(offset + 4);
    if (!type || !size || *size < 8 || !commands.bytes.contains(offset, *size)) {
      return malformed("load command " + std::to_string(i) + " extends past sizeofcmds");
    }
    SliceWords command{*commands.bytes.sub(offset, *size), slice.bigEndian};
    auto status = scanLoadCommand(command, *type, slice.is64Bit, scan);
    if (!status.ok()) return status;
    offset += *size;
  }
  auto status = checkSignaturePlace(scan, bytes);
  if (!status.ok()) return status;
  slice.signature = scan.signature;
  slice.segmentsEnd = scan.segmentsEnd;
  if (scan.infoPlist) {
    slice.embeddedInfoPlist = bytes.sub(scan.infoPlist->fileOffset, scan.infoPlist->fileSize);
    if (!slice.embeddedInfoPlist) return malformed("__info_plist section lies outside the slice");
  }
  return Status::success();
}

struct FatEntry {
  std::int32_t cpuType;
  std::int32_t cpuSubtype;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t align;
};

std::optional<FatEntry> readFatEntry(ByteView file, std::uint64_t at, bool is64) {
  auto cpu = file.readU32BE(at);
  auto subtype = file.readU32BE(at + 4);
  if (!cpu || !subtype) return std::nullopt;
  FatEntry entry{static_cast<std::int32_t>(*cpu), static_cast<std::int32_t>(*subtype), 0, 0, 0};
  if (is64) {
    auto offset = file.readU64BE(at + 8);
    auto size = file.readU64BE(at + 16);
    auto align = file.readU32BE(at + 24);
    if (!offset || !size || !align) return std::nullopt;
    entry.offset = *offset, entry.size = *size, entry.align = *align;
  } else {
    auto offset = file.readU32BE(at + 8);
    auto size = file.readU32BE(at + 12);
    auto align = file.readU32BE(at + 16);
    if (!offset || !size || !align) return std::nullopt;
    entry.offset = *offset, entry.size = *size, entry.align = *align;
  }
  return entry;
}

Status checkFatEntry(const FatEntry& entry, ByteView file, std::uint64_t tableEnd,
                     std::size_t index) {
  std::string which = "fat entry " + std::to_string(index);
  if (!file.contains(entry.offset, entry.size) || entry.size == 0) {
    return malformed(which + " lies outside the file");
  }
  if (entry.offset < tableEnd) return malformed(which + " overlaps the fat header");
  if (entry.align > kMaxFatAlignment || entry.offset % (std::uint64_t{1} << entry.align) != 0) {
    return malformed(which + " is not aligned to 2^" + std::to_string(entry.align));
  }
  return Status::success();
}

// Universal::Universal (macho++.cpp) always reads one entry past
// nfat_arch, and counts it when it is arm64: some linkers under-counted by
// one, and a slice the header leaves out must still be checked rather than
// carried along unseen. A file too short for that entry is refused.
Status parseFat(ByteView file, bool is64, MachOContainer& container) {
  auto count = file.readU32BE(4);
  if (!count) return malformed("fat header truncated");
  if (*count == 0 || *count > kMaxFatArchitectures) {
    return malformed("fat header lists " + std::to_string(*count) + " architectures");
  }
  std::uint64_t entrySize = is64 ? 32 : 20;
  if (!file.contains(0, 8 + entrySize * (std::uint64_t{*count} + 1))) {
    return malformed("fat table truncated");
  }
  if (readFatEntry(file, 8 + entrySize * *count, is64)->cpuType == kCpuTypeArm64) ++*count;
  std::uint64_t tableEnd = 8 + entrySize * *count;

  container.fatTableEnd = tableEnd;
  std::vector<FatEntry> entries;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = readFatEntry(file, 8 + entrySize * i, is64);
    auto status = checkFatEntry(*entry, file, tableEnd, i);
    if (!status.ok()) return status;
    entries.push_back(*entry);
  }
  std::vector<FatEntry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(),
            [](const FatEntry& a, const FatEntry& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].offset + sorted[i - 1].size > sorted[i].offset) {
      return malformed("fat slices overlap");
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    MachOSlice slice;
    slice.offset = entries[i].offset;
    slice.fatAlignment = entries[i].align;
    slice.bytes = *file.sub(entries[i].offset, entries[i].size);
    auto status = parseSlice(slice.bytes, slice);
    if (!status.ok()) {
      status.message = "fat entry " + std::to_string(i) + ": " + status.message;
      return status;
    }
    if (slice.cpuType != entries[i].cpuType || slice.cpuSubtype != entries[i].cpuSubtype) {
      return malformed("fat entry " + std::to_string(i) +
                       " names a CPU that differs from its slice");
    }
    container.slices.push_back(slice);
  }
  return Status::success();
}

}  // namespace

Status parseContainer(ByteView file, MachOContainer& container) {
  container = {};
  auto bigEndianMagic = file.readU32BE(0);
  auto littleEndianMagic = file.readU32LE(0);
  if (!bigEndianMagic) {
    return {SignatureError::kNotMachO, "file too short for a Mach-O magic", {}, {}, {}, {}};
  }
  if (*bigEndianMagic == kFatMagic) {
    container.kind = ContainerKind::kFat;
    return parseFat(file, false, container);
  }
  // Universal::Universal knows FAT_MAGIC alone: to the platform a 64-bit
  // universal file is no code at all.
  if (*bigEndianMagic == kFatMagic64) {
    return {SignatureError::kNotMachO, "64-bit universal files are not read as code", {}, {}, {}, {}};
  }
  if (*littleEndianMagic == kMachMagic32 || *littleEndianMagic == kMachMagic64 ||
      *littleEndianMagic == kMachCigam32 || *littleEndianMagic == kMachCigam64) {
    MachOSlice slice;
    slice.bytes = file;
    auto status = parseSlice(file, slice);
    if (!status.ok()) return status;
    container.kind = ContainerKind::kThin;
    container.slices.push_back(slice);
    return Status::success();
  }
  return {SignatureError::kNotMachO, "not a Mach-O or universal file", {}, {}, {}, {}};
}

namespace {

Status checkSliceEndsWithItsSegments(const MachOSlice& slice, std::size_t index) {
  if (slice.segmentsEnd == slice.bytes.size()) return Status::success();
  std::string which =
      "slice " + std::to_string(index) + " (" + architectureName(slice.cpuType) + ")";
  if (slice.segmentsEnd > slice.bytes.size()) {
    return malformed(which + ": a segment extends past the end of the slice");
  }
  return malformed(which + ": data after the end of the last segment");
}

}  // namespace

Status checkStrictLayout(ByteView file, const MachOContainer& container) {
  for (std::size_t i = 0; i < container.slices.size(); ++i) {
    auto status = checkSliceEndsWithItsSegments(container.slices[i], i);
    if (!status.ok()) return status;
  }
  if (container.kind == ContainerKind::kThin) return Status::success();
  std::vector<const MachOSlice*> byOffset;
  for (const auto& slice : container.slices) byOffset.push_back(&slice);
  std::sort(byOffset.begin(), byOffset.end(),
            [](const MachOSlice* a, const MachOSlice* b) { return a->offset < b->offset; });
  // As Universal::Universal decides a file suspicious: the padding after
  // the fat table may be of any size, each later gap is shorter than the
  // next slice's alignment, every gap is zero and nothing follows the last.
  std::uint64_t end = container.fatTableEnd;
  for (const MachOSlice* slice : byOffset) {
    // parseContainer has bounded every offset and alignment already.
    if (end != container.fatTableEnd && (slice->fatAlignment > kMaxStrictAlignment ||
                                         slice->offset - end >= (std::uint64_t{1} << slice->fatAlignment))) {
      return malformed("gap before the fat slice at " + std::to_string(slice->offset) +
                       " is not shorter than its alignment");
    }
    if (!file.sub(end, slice->offset - end)->isAllZero()) {
      return malformed("non-zero bytes before the fat slice at " + std::to_string(slice->offset));
    }
    end = slice->offset + slice->bytes.size();
  }
  if (end != file.size()) return malformed("data after the last fat slice");
  return Status::success();
}

std::string architectureName(std::int32_t cpuType) {
  switch (cpuType) {
    case kCpuTypeX86_64:
      return "x86_64";
    case kCpuTypeArm64:
      return "arm64";
    case 7:
      return "i386";
    case 12:
      return "arm";
    case 0x0200000c:
      return "arm64_32";
    case kCpuTypePowerPc:
      return "ppc";
    case kCpuTypePowerPc64:
      return "ppc64";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "cpu 0x%x", static_cast<unsigned>(cpuType));
      return text;
    }
  }
}

std::string containerFormat(const MachOContainer& container) {
  std::string names;
  for (const auto& slice : container.slices) {
    if (!names.empty()) names += ' ';
    names += architectureName(slice.cpuType);
  }
  switch (container.kind) {
    case ContainerKind::kThin:
      return "Mach-O thin (" + names + ")";
    case ContainerKind::kFat:
      return "Mach-O universal (" + names + ")";
    case ContainerKind::kFat64:
      return "Mach-O 64-bit universal (" + names + ")";
  }
  return "Mach-O";
}

}  // namespace platform::security
