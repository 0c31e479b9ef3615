// The SuperBlob of an embedded signature: magics, slots and its index of blobs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

inline constexpr std::uint32_t kSuperBlobMagic = 0xfade0cc0;
inline constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
inline constexpr std::uint32_t kRequirementSetMagic = 0xfade0c01;
inline constexpr std::uint32_t kBlobWrapperMagic = 0xfade0b01;

inline constexpr std::uint32_t kSlotCodeDirectory = 0;
inline constexpr std::uint32_t kSlotInfoPlist = 1;
inline constexpr std::uint32_t kSlotRequirements = 2;
inline constexpr std::uint32_t kSlotResourceDirectory = 3;
inline constexpr std::uint32_t kSlotEntitlements = 5;
inline constexpr std::uint32_t kSlotFirstAlternateCodeDirectory = 0x1000;
inline constexpr std::uint32_t kSlotAlternateCodeDirectoryLimit = 0x1005;
inline constexpr std::uint32_t kSlotSignature = 0x10000;

// One blob of the SuperBlob: its slot type and its raw bytes (8-byte header
// included), which is what every digest is taken over.
struct Blob {
  std::uint32_t type = 0;
  std::uint32_t magic = 0;
  ByteView bytes;
  // The payload after the 8-byte header.
  ByteView payload() const { return *bytes.from(8); }
};

struct SuperBlob {
  std::vector<Blob> blobs;  // index order
  const Blob* find(std::uint32_t type) const;
};

// Parses the embedded-signature SuperBlob at the start of `area` (the
// LC_CODE_SIGNATURE range). Refuses with kMalformedSignature a wrong magic,
// a length beyond the area, an index beyond the length, a blob outside the
// SuperBlob or shorter than its header, and duplicate slot types.
Status parseSuperBlob(ByteView area, SuperBlob& superBlob);

}  // namespace platform::security
