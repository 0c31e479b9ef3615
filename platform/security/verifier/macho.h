// Thin and universal Mach-O files: their slices and where each keeps its code signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

inline constexpr std::int32_t kCpuTypeX86_64 = 0x01000007;
inline constexpr std::int32_t kCpuTypeArm64 = 0x0100000c;
inline constexpr std::int32_t kCpuTypePowerPc = 18;
inline constexpr std::int32_t kCpuTypePowerPc64 = 0x01000012;

// Where a slice keeps its embedded signature (LC_CODE_SIGNATURE), relative
// to the slice start.
struct CodeSignatureLocation {
  std::uint32_t dataOffset = 0;
  std::uint32_t dataSize = 0;
};

struct MachOSlice {
  std::int32_t cpuType = 0;
  std::int32_t cpuSubtype = 0;
  std::uint64_t offset = 0;  // within the file
  ByteView bytes;            // the whole slice
  bool is64Bit = false;
  bool bigEndian = false;  // header and load commands (PowerPC)
  std::uint32_t fileType = 0;
  std::optional<CodeSignatureLocation> signature;  // none: unsigned
  // The __TEXT,__info_plist section of a standalone tool, inside the slice.
  std::optional<ByteView> embeddedInfoPlist;
};

enum class ContainerKind { kThin, kFat, kFat64 };

struct MachOContainer {
  ContainerKind kind = ContainerKind::kThin;
  std::vector<MachOSlice> slices;  // file order
};

// Splits a file into slices and reads each slice's header and load commands.
// Reads either byte order. Refuses with kNotMachO a file without a known
// magic and with kMalformedContainer anything unsound: fat entries
// outside the file, misaligned, overlapping, too many, or whose CPU differs
// from the slice's own header; load commands past sizeofcmds or the slice;
// more than one LC_CODE_SIGNATURE, or one that lies outside __LINKEDIT; an
// __info_plist section outside the slice.
Status parseContainer(ByteView file, MachOContainer& container);

// "x86_64", "arm64", "i386", "arm", "arm64_32", "ppc", "ppc64" or "cpu 0x...".
std::string architectureName(std::int32_t cpuType);

// "Mach-O thin (arm64)", "Mach-O universal (x86_64 arm64)", "Mach-O 64-bit universal (...)".
std::string containerFormat(const MachOContainer& container);

}  // namespace platform::security
