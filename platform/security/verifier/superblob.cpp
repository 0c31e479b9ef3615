#include "platform/security/verifier/superblob.h"

#include <set>

namespace platform::security {

namespace {

Status malformed(std::string message, std::optional<std::uint32_t> slot = std::nullopt) {
  Status status;
  status.error = SignatureError::kMalformedSignature;
  status.message = std::move(message);
  status.slot = slot;
  return status;
}

}  // namespace

const Blob* SuperBlob::find(std::uint32_t type) const {
  for (const auto& blob : blobs) {
    if (blob.type == type) return &blob;
  }
  return nullptr;
}

Status parseSuperBlob(ByteView area, SuperBlob& superBlob) {
  superBlob = {};
  auto magic = area.readU32BE(0);
  auto length = area.readU32BE(4);
  auto count = area.readU32BE(8);
  if (!magic || !length || !count) return malformed("signature SuperBlob truncated");
  if (*magic != kSuperBlobMagic) return malformed("signature does not start with a SuperBlob");
  auto whole = area.sub(0, *length);
  if (!whole) return malformed("SuperBlob length exceeds the signature area");
  if (!whole->contains(12, std::uint64_t{*count} * 8)) {
    return malformed("SuperBlob index exceeds its length");
  }
  std::set<std::uint32_t> seen;
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::uint32_t type = *whole->readU32BE(12 + 8 * std::uint64_t{i});
    std::uint32_t offset = *whole->readU32BE(16 + 8 * std::uint64_t{i});
    if (!seen.insert(type).second) return malformed("slot listed twice", type);
    auto blobMagic = whole->readU32BE(offset);
    auto blobLength = whole->readU32BE(std::uint64_t{offset} + 4);
    if (!blobMagic || !blobLength) return malformed("blob header outside the SuperBlob", type);
    if (*blobLength < 8) return malformed("blob shorter than its header", type);
    auto bytes = whole->sub(offset, *blobLength);
    if (!bytes) return malformed("blob extends past the SuperBlob", type);
    superBlob.blobs.push_back({type, *blobMagic, *bytes});
  }
  return Status::success();
}

}  // namespace platform::security
