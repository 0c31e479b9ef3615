// CodeDirectory blobs (big-endian), with the page hashes and special slots
// of one Mach-O slice.
#pragma once

#include <map>

#include "tests/support/test-signer/signer/bytes.h"

namespace test_signer {

enum class HashType : uint8_t { kSha1 = 1, kSha256 = 2, kSha256Truncated = 3, kSha384 = 4 };

size_t hashSizeOf(HashType type);
// Dotted OID of the digest a CodeDirectory of this type is hashed with in the
// CDHashes2 attribute (SHA-256 for the truncated form).
const char* digestOidOf(HashType type);
// The full digest of the hash type's algorithm (32 bytes for the truncated form).
Bytes fullDigest(HashType type, std::span<const uint8_t> data);
// The hash as a CodeDirectory stores it (hashSizeOf(type) bytes).
Bytes slotHash(HashType type, std::span<const uint8_t> data);
// cdhash: the CodeDirectory's own hash truncated to 20 bytes.
Bytes cdHash(HashType type, std::span<const uint8_t> codeDirectory);

constexpr uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr uint32_t kFlagAdhoc = 0x2;
constexpr uint32_t kFlagRuntime = 0x10000;
constexpr uint32_t kFlagLinkerSigned = 0x20000;
constexpr uint32_t kExecSegMainBinary = 0x1;

struct CodeDirectoryInput {
  HashType hashType = HashType::kSha256;
  // 0x20001 (earliest) to 0x20600; fields beyond the version's header are left out.
  uint32_t version = 0x20500;
  uint32_t flags = 0;
  std::string identifier;
  std::string teamId;  // empty: none (and always none below version 0x20200)
  // The slice's bytes [0, codeLimit).
  std::span<const uint8_t> code;
  uint8_t pageSizeLog2 = 12;
  // What special slot n (1..) hashes: the blob of slot n, or the external
  // file for slots 1 and 3. nSpecialSlots is the highest n present.
  std::map<uint32_t, Bytes> specialSlotContent;
  uint64_t execSegBase = 0;
  uint64_t execSegLimit = 0;
  uint64_t execSegFlags = 0;
  uint32_t runtime = 0;
};

// The whole CodeDirectory blob, header first.
Bytes buildCodeDirectory(const CodeDirectoryInput& input);

// Header size of each CodeDirectory version: the fields each one adds.
size_t codeDirectoryHeaderSize(uint32_t version);

}  // namespace test_signer
