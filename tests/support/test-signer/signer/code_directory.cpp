#include "tests/support/test-signer/signer/code_directory.h"

#include <openssl/evp.h>

namespace test_signer {

namespace {

const EVP_MD* digestOf(HashType type) {
  switch (type) {
    case HashType::kSha1:
      return EVP_sha1();
    case HashType::kSha256:
    case HashType::kSha256Truncated:
      return EVP_sha256();
    case HashType::kSha384:
      return EVP_sha384();
  }
  return EVP_sha256();
}

void appendCString(Bytes& to, const std::string& text) {
  append(to, bytesOf(text));
  to.push_back(0);
}

// The fields each version after the earliest adds, in order.
void appendVersionedFields(Bytes& cd, const CodeDirectoryInput& input, size_t teamOffset) {
  if (input.version >= 0x20100) appendU32BE(cd, 0);  // scatterOffset
  if (input.version >= 0x20200) appendU32BE(cd, uint32_t(teamOffset));
  if (input.version >= 0x20300) {
    appendU32BE(cd, 0);  // spare3
    appendU64BE(cd, 0);  // codeLimit64
  }
  if (input.version >= 0x20400) {
    appendU64BE(cd, input.execSegBase);
    appendU64BE(cd, input.execSegLimit);
    appendU64BE(cd, input.execSegFlags);
  }
  if (input.version >= 0x20500) {
    appendU32BE(cd, input.runtime);
    appendU32BE(cd, 0);  // preEncryptOffset
  }
  if (input.version >= 0x20600) {
    Bytes linkage(12, 0);
    append(cd, linkage);
  }
}

}  // namespace

size_t hashSizeOf(HashType type) {
  switch (type) {
    case HashType::kSha1:
    case HashType::kSha256Truncated:
      return 20;
    case HashType::kSha256:
      return 32;
    case HashType::kSha384:
      return 48;
  }
  return 32;
}

const char* digestOidOf(HashType type) {
  switch (type) {
    case HashType::kSha1:
      return "1.3.14.3.2.26";
    case HashType::kSha256:
    case HashType::kSha256Truncated:
      return "2.16.840.1.101.3.4.2.1";
    case HashType::kSha384:
      return "2.16.840.1.101.3.4.2.2";
  }
  return "2.16.840.1.101.3.4.2.1";
}

Bytes fullDigest(HashType type, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, digestOf(type), nullptr) != 1) {
    return {};
  }
  out.resize(n);
  return out;
}

Bytes slotHash(HashType type, std::span<const uint8_t> data) {
  Bytes out = fullDigest(type, data);
  out.resize(hashSizeOf(type));
  return out;
}

Bytes cdHash(HashType type, std::span<const uint8_t> codeDirectory) {
  Bytes out = fullDigest(type, codeDirectory);
  out.resize(20);
  return out;
}

Bytes buildCodeDirectory(const CodeDirectoryInput& input) {
  const size_t header = codeDirectoryHeaderSize(input.version);
  const size_t hashSize = hashSizeOf(input.hashType);
  const size_t pageSize =
      input.pageSizeLog2 == 0 ? input.code.size() : size_t{1} << input.pageSizeLog2;
  const uint32_t nSpecial =
      input.specialSlotContent.empty() ? 0 : input.specialSlotContent.rbegin()->first;
  const size_t nCode = pageSize == 0 ? 0 : (input.code.size() + pageSize - 1) / pageSize;
  const bool withTeam = input.version >= 0x20200 && !input.teamId.empty();

  Bytes strings;
  const size_t identOffset = header;
  appendCString(strings, input.identifier);
  const size_t teamOffset = withTeam ? header + strings.size() : 0;
  if (withTeam) appendCString(strings, input.teamId);
  const size_t hashOffset = header + strings.size() + nSpecial * hashSize;

  Bytes cd;
  appendU32BE(cd, kCodeDirectoryMagic);
  appendU32BE(cd, static_cast<uint32_t>(hashOffset + nCode * hashSize));
  appendU32BE(cd, input.version);
  appendU32BE(cd, input.flags);
  appendU32BE(cd, static_cast<uint32_t>(hashOffset));
  appendU32BE(cd, static_cast<uint32_t>(identOffset));
  appendU32BE(cd, nSpecial);
  appendU32BE(cd, static_cast<uint32_t>(nCode));
  appendU32BE(cd, static_cast<uint32_t>(input.code.size()));
  cd.push_back(static_cast<uint8_t>(hashSize));
  cd.push_back(static_cast<uint8_t>(input.hashType));
  cd.push_back(0);  // platform
  cd.push_back(input.pageSizeLog2);
  appendU32BE(cd, 0);  // spare2
  appendVersionedFields(cd, input, teamOffset);
  append(cd, strings);

  // Special slots are stored from -nSpecial up to -1; an absent one is zero.
  for (uint32_t n = nSpecial; n >= 1; --n) {
    auto found = input.specialSlotContent.find(n);
    if (found == input.specialSlotContent.end()) {
      append(cd, Bytes(hashSize, 0));
    } else {
      append(cd, slotHash(input.hashType, found->second));
    }
  }
  for (size_t page = 0; page < nCode; ++page) {
    size_t begin = page * pageSize;
    size_t length = std::min(pageSize, input.code.size() - begin);
    append(cd, slotHash(input.hashType, input.code.subspan(begin, length)));
  }
  return cd;
}

size_t codeDirectoryHeaderSize(uint32_t version) {
  if (version >= 0x20600) return 108;
  if (version >= 0x20500) return 96;
  if (version >= 0x20400) return 88;
  if (version >= 0x20300) return 64;
  if (version >= 0x20200) return 52;
  if (version >= 0x20100) return 48;
  return 44;
}

}  // namespace test_signer
