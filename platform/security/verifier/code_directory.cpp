#include "platform/security/verifier/code_directory.h"

#include <openssl/evp.h>

#include <cstdio>

#include "platform/security/verifier/superblob.h"

namespace platform::security {

namespace {

constexpr std::uint32_t kEarliestVersion = 0x20001;
constexpr std::uint32_t kScatterVersion = 0x20100;
constexpr std::uint32_t kTeamVersion = 0x20200;
constexpr std::uint32_t kCodeLimit64Version = 0x20300;
constexpr std::uint32_t kExecSegmentVersion = 0x20400;
constexpr std::uint32_t kRuntimeVersion = 0x20500;
constexpr std::uint32_t kLinkageVersion = 0x20600;

Status malformed(const CodeDirectory& cd, std::string message) {
  Status status;
  status.error = SignatureError::kMalformedCodeDirectory;
  status.message = "CodeDirectory: " + std::move(message);
  status.slot = cd.slot;
  return status;
}

// Header size of the newest layout the version has; fields beyond the
// blob's length are treated as absent.
std::uint32_t headerSizeFor(std::uint32_t version) {
  if (version >= kLinkageVersion) return 108;
  if (version >= kRuntimeVersion) return 96;
  if (version >= kExecSegmentVersion) return 88;
  if (version >= kCodeLimit64Version) return 64;
  if (version >= kTeamVersion) return 52;
  if (version >= kScatterVersion) return 48;
  return 44;
}

std::optional<std::string> readCString(ByteView blob, std::uint32_t offset) {
  auto rest = blob.from(offset);
  if (!rest) return std::nullopt;
  for (std::size_t i = 0; i < rest->size(); ++i) {
    if (rest->data()[i] == 0) return std::string(reinterpret_cast<const char*>(rest->data()), i);
  }
  return std::nullopt;
}

bool fieldPresent(const CodeDirectory& cd, std::uint32_t since, std::uint64_t end) {
  return cd.version >= since && end <= cd.blob.size();
}

Status readVersionedFields(CodeDirectory& cd) {
  const ByteView& b = cd.blob;
  if (fieldPresent(cd, kScatterVersion, 48) && *b.readU32BE(44) != 0) {
    return malformed(cd, "scatter vector is not supported for Mach-O");
  }
  if (fieldPresent(cd, kTeamVersion, 52)) {
    std::uint32_t teamOffset = *b.readU32BE(48);
    if (teamOffset != 0) {
      cd.teamId = readCString(b, teamOffset);
      if (!cd.teamId) return malformed(cd, "team identifier is not terminated inside the blob");
    }
  }
  if (fieldPresent(cd, kCodeLimit64Version, 64) && *b.readU64BE(56) != 0) {
    return malformed(cd, "64-bit code limit is set for Mach-O");
  }
  if (fieldPresent(cd, kExecSegmentVersion, 88)) {
    cd.execSegBase = *b.readU64BE(64);
    cd.execSegLimit = *b.readU64BE(72);
    cd.execSegFlags = *b.readU64BE(80);
  }
  if (fieldPresent(cd, kRuntimeVersion, 96)) cd.runtime = *b.readU32BE(88);
  return Status::success();
}

Status readFixedHeader(CodeDirectory& cd) {
  const ByteView& b = cd.blob;
  if (b.size() < 44) return malformed(cd, "blob shorter than the smallest header");
  if (*b.readU32BE(4) != b.size()) return malformed(cd, "length differs from the blob size");
  cd.version = *b.readU32BE(8);
  cd.flags = *b.readU32BE(12);
  cd.hashOffset = *b.readU32BE(16);
  std::uint32_t identOffset = *b.readU32BE(20);
  cd.nSpecialSlots = *b.readU32BE(24);
  cd.nCodeSlots = *b.readU32BE(28);
  cd.codeLimit = *b.readU32BE(32);
  cd.hashSize = *b.readU8(36);
  cd.hashType = *b.readU8(37);
  cd.platform = *b.readU8(38);
  cd.pageSizeLog2 = *b.readU8(39);
  if (cd.version < kEarliestVersion || (cd.version >> 16) != 2) {
    char version[16];
    std::snprintf(version, sizeof version, "0x%x", cd.version);
    return malformed(cd, std::string("unsupported version ") + version);
  }
  if (*b.readU32BE(40) != 0) return malformed(cd, "spare field is not zero");
  auto identifier = readCString(b, identOffset);
  if (identOffset < std::min<std::uint64_t>(headerSizeFor(cd.version), b.size()) || !identifier) {
    return malformed(cd, "identifier is not inside the blob");
  }
  cd.identifier = *identifier;
  return Status::success();
}

Status checkSlotTables(const CodeDirectory& cd, std::uint32_t signatureOffset) {
  std::size_t expectedSize = hashSizeOf(cd.hashType);
  if (expectedSize == 0) return malformed(cd, "unknown hash type " + std::to_string(cd.hashType));
  if (cd.hashSize != expectedSize) return malformed(cd, "hash size does not match the hash type");
  std::uint64_t specialBytes = std::uint64_t{cd.nSpecialSlots} * cd.hashSize;
  std::uint64_t headerEnd = std::min<std::uint64_t>(headerSizeFor(cd.version), cd.blob.size());
  if (cd.hashOffset < specialBytes || cd.hashOffset - specialBytes < headerEnd) {
    return malformed(cd, "special slots overlap the header");
  }
  if (!cd.blob.contains(cd.hashOffset, std::uint64_t{cd.nCodeSlots} * cd.hashSize)) {
    return malformed(cd, "code slots extend past the blob");
  }
  // Code past the signature would hash the signature itself; code that
  // ends before it is the platform's to allow (only strict validation asks
  // for the two to meet).
  if (cd.codeLimit > signatureOffset) {
    return malformed(cd, "code limit lies past the signature offset");
  }
  if (cd.pageSizeLog2 != 0 && (cd.pageSizeLog2 < 9 || cd.pageSizeLog2 > 30)) {
    return malformed(cd, "page size 2^" + std::to_string(cd.pageSizeLog2) + " is not supported");
  }
  std::uint64_t pageSize = cd.pageSize();
  std::uint64_t pages = pageSize == 0 ? (cd.codeLimit == 0 ? 0 : 1)
                                      : (std::uint64_t{cd.codeLimit} + pageSize - 1) / pageSize;
  if (pages != cd.nCodeSlots) return malformed(cd, "code slot count does not cover the code limit");
  if ((cd.flags & ~kAllowedMachOFlags) != 0) return malformed(cd, "flags not allowed for Mach-O");
  return Status::success();
}

}  // namespace

const EVP_MD* evpDigestFor(std::uint8_t hashType) {
  switch (hashType) {
    case kHashTypeSha1:
      return EVP_sha1();
    case kHashTypeSha256:
    case kHashTypeSha256Truncated:
      return EVP_sha256();
    case kHashTypeSha384:
      return EVP_sha384();
    default:
      return nullptr;
  }
}

ByteView CodeDirectory::codeSlot(std::uint32_t index) const {
  return *blob.sub(std::uint64_t{hashOffset} + std::uint64_t{index} * hashSize, hashSize);
}

ByteView CodeDirectory::specialSlot(std::uint32_t number) const {
  return *blob.sub(std::uint64_t{hashOffset} - std::uint64_t{number} * hashSize, hashSize);
}

std::uint64_t CodeDirectory::pageSize() const {
  return pageSizeLog2 == 0 ? 0 : std::uint64_t{1} << pageSizeLog2;
}

Status parseCodeDirectory(const Blob& blob, std::uint32_t signatureOffset, CodeDirectory& cd) {
  cd = {};
  cd.slot = blob.type;
  cd.blob = blob.bytes;
  if (blob.magic != kCodeDirectoryMagic) return malformed(cd, "wrong magic");
  auto status = readFixedHeader(cd);
  if (!status.ok()) return status;
  status = readVersionedFields(cd);
  if (!status.ok()) return status;
  return checkSlotTables(cd, signatureOffset);
}

std::size_t hashSizeOf(std::uint8_t hashType) {
  switch (hashType) {
    case kHashTypeSha1:
    case kHashTypeSha256Truncated:
      return 20;
    case kHashTypeSha256:
      return 32;
    case kHashTypeSha384:
      return 48;
    default:
      return 0;
  }
}

const char* hashTypeName(std::uint8_t hashType) {
  switch (hashType) {
    case kHashTypeSha1:
      return "sha1";
    case kHashTypeSha256:
      return "sha256";
    case kHashTypeSha256Truncated:
      return "sha256-truncated";
    case kHashTypeSha384:
      return "sha384";
    default:
      return "unknown";
  }
}

int hashStrength(std::uint8_t hashType) {
  switch (hashType) {
    case kHashTypeSha1:
      return 1;
    case kHashTypeSha256Truncated:
      return 2;
    case kHashTypeSha256:
      return 3;
    case kHashTypeSha384:
      return 4;
    default:
      return 0;
  }
}

std::vector<std::uint8_t> digestOf(std::uint8_t hashType, ByteView bytes) {
  const EVP_MD* md = evpDigestFor(hashType);
  if (md == nullptr) return {};
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1) return {};
  digest.resize(std::min<std::size_t>(length, hashSizeOf(hashType)));
  return digest;
}

std::vector<std::uint8_t> codeDirectoryDigest(const CodeDirectory& cd) {
  const EVP_MD* md = evpDigestFor(cd.hashType);
  if (md == nullptr) return {};
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(cd.blob.data(), cd.blob.size(), digest.data(), &length, md, nullptr) != 1) {
    return {};
  }
  digest.resize(length);
  return digest;
}

}  // namespace platform::security
