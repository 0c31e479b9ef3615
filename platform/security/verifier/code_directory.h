// The CodeDirectory: its structure, hash types, flags and slots.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/superblob.h"

namespace platform::security {

inline constexpr std::uint8_t kHashTypeSha1 = 1;
inline constexpr std::uint8_t kHashTypeSha256 = 2;
inline constexpr std::uint8_t kHashTypeSha256Truncated = 3;
inline constexpr std::uint8_t kHashTypeSha384 = 4;

inline constexpr std::uint32_t kFlagAdHoc = 0x2;
inline constexpr std::uint32_t kFlagLinkerSigned = 0x20000;
inline constexpr std::uint32_t kAllowedMachOFlags =
    0x2 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x10000 | 0x20000;

// The fields of one CodeDirectory blob. Fields of later versions are set
// only when the version has them and they lie inside the blob.
struct CodeDirectory {
  std::uint32_t slot = 0;
  ByteView blob;  // the whole blob: the bytes the cdhash is taken over
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t hashOffset = 0;
  std::uint32_t nSpecialSlots = 0;
  std::uint32_t nCodeSlots = 0;
  std::uint32_t codeLimit = 0;
  std::uint8_t hashSize = 0;
  std::uint8_t hashType = 0;
  std::uint8_t platform = 0;
  std::uint8_t pageSizeLog2 = 0;
  std::string identifier;
  std::optional<std::string> teamId;
  std::uint64_t execSegBase = 0;
  std::uint64_t execSegLimit = 0;
  std::uint64_t execSegFlags = 0;
  std::uint32_t runtime = 0;

  // Hash stored for code page `index` (< nCodeSlots).
  ByteView codeSlot(std::uint32_t index) const;
  // Hash stored for special slot -`number` (1..nSpecialSlots).
  ByteView specialSlot(std::uint32_t number) const;
  // Page size in bytes; 0 when the whole code limit is one page.
  std::uint64_t pageSize() const;
};

// Parses and checks one CodeDirectory against the slice it describes:
// magic and length, version family 2, known hash type with its size, slot
// tables inside the blob, NUL-terminated identifier and team, no scatter,
// no 64-bit code limit, code limit not past the signature offset, a code
// slot per page, and only flags a Mach-O CodeDirectory may carry. Refuses
// with kMalformedCodeDirectory naming the rule that failed.
Status parseCodeDirectory(const Blob& blob, std::uint32_t signatureOffset, CodeDirectory& cd);

// The OpenSSL digest behind a hash type (SHA-256 for the truncated kind),
// or null when unknown.
const EVP_MD* evpDigestFor(std::uint8_t hashType);

// Digest size of a hash type (20, 32, 20 or 48), or 0 when unknown.
std::size_t hashSizeOf(std::uint8_t hashType);

// "sha1", "sha256", "sha256-truncated", "sha384" or "unknown".
const char* hashTypeName(std::uint8_t hashType);

// Larger is stronger: SHA-384 > SHA-256 > SHA-256/20 > SHA-1.
int hashStrength(std::uint8_t hashType);

// H(bytes) with the hash type, at the type's own size (SHA-256/20 already
// truncated). Empty for an unknown type.
std::vector<std::uint8_t> digestOf(std::uint8_t hashType, ByteView bytes);

// The full digest of the CodeDirectory blob with its own hash type (the
// value CDHashes2 lists). Its first 20 bytes are the cdhash.
std::vector<std::uint8_t> codeDirectoryDigest(const CodeDirectory& cd);

}  // namespace platform::security
