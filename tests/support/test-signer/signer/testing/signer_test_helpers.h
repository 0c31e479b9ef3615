// A reader of the files the signer writes, independent of the signer's own
// code, for its tests.
#pragma once

#include <openssl/cms.h>

#include <map>

#include "tests/support/test-signer/signer/test_signer.h"

namespace test_signer::testing {

uint32_t u32le(std::span<const uint8_t> b, size_t at);
uint64_t u64le(std::span<const uint8_t> b, size_t at);
uint32_t u32be(std::span<const uint8_t> b, size_t at);

struct ParsedCodeDirectory {
  std::span<const uint8_t> bytes;
  uint32_t version, flags, hashOffset, identOffset, nSpecial, nCode, codeLimit;
  uint8_t hashSize, hashType, pageSizeLog2;
  std::string identifier;
  std::string teamId;
  Bytes specialSlot(uint32_t n) const;  // n >= 1
  Bytes codeSlot(uint32_t i) const;
};

struct ParsedSlice {
  std::span<const uint8_t> bytes;  // the whole slice
  uint32_t cputype, cpusubtype, filetype, ncmds, sizeofcmds;
  uint32_t dataoff = 0, datasize = 0;
  bool codeSignatureIsLastCommand = false;
  uint64_t linkeditEnd = 0;                            // fileoff + filesize of __LINKEDIT
  std::map<uint32_t, std::span<const uint8_t>> blobs;  // by slot, whole blobs
  std::vector<uint32_t> slotOrder;                     // of the SuperBlob index
  uint32_t superBlobLength = 0;
  std::span<const uint8_t> cms() const;  // payload of slot 0x10000
};

// Parses one thin 64-bit slice; failures are reported through gtest.
// The result points into the bytes, so they must outlive it.
ParsedSlice parseSlice(std::span<const uint8_t> slice);
ParsedSlice parseSlice(Bytes&& temporary) = delete;
ParsedCodeDirectory parseCodeDirectory(std::span<const uint8_t> blob);

struct CmsDeleter {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
CmsPtr parseCms(std::span<const uint8_t> der);

// The received signedAttrs of the only SignerInfo, [0] tag included.
std::span<const uint8_t> rawSignedAttributes(std::span<const uint8_t> cmsDer);

std::string pkiPath(const std::string& name);

// The whole file; empty when it cannot be read.
Bytes readFile(const std::string& path);

}  // namespace test_signer::testing
