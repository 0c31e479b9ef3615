/*
 * Reads back signed Mach-O bytes for the tests and reports what it finds as plain fields.
 * parseSlice walks the load commands to the signature, then indexes the SuperBlob's blobs by slot.
 * A test hands the slot 0 blob to parseCodeDirectory and the payload from cms() to parseCms or
 * rawSignedAttributes. The spans returned along the way point into the caller's buffer, so that
 * buffer has to live as long as they do. Failed expectations are recorded through gtest, but
 * parsing goes on after them.
 */
#include "tests/support/test-signer/signer/testing/signer_test_helpers.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <fstream>
#include <iterator>

namespace test_signer::testing {

// Each byte is widened before its shift, so a high byte of 0x80 or more does not land in the sign
// bit of an int. The caller must leave four readable bytes from `at`.
uint32_t u32le(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

uint64_t u64le(std::span<const uint8_t> b, size_t at) {
  return uint64_t(u32le(b, at)) | uint64_t(u32le(b, at + 4)) << 32;
}

uint32_t u32be(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
         uint32_t(b[at + 3]);
}

// Special slots lie before hashOffset and count backwards: with hashOffset 200 and 32-byte hashes,
// slot 2 is bytes 136 to 167. Slot 0 would give the first code hash instead.
Bytes ParsedCodeDirectory::specialSlot(uint32_t n) const {
  auto from = bytes.begin() + hashOffset - n * hashSize;
  return Bytes(from, from + hashSize);
}

Bytes ParsedCodeDirectory::codeSlot(uint32_t i) const {
  auto from = bytes.begin() + hashOffset + i * hashSize;
  return Bytes(from, from + hashSize);
}

std::span<const uint8_t> ParsedSlice::cms() const {
  auto found = blobs.find(kSlotSignature);
  if (found == blobs.end()) return {};
  // Drops the blob's own header, a 4-byte magic and a 4-byte length, so that the DER starts at the
  // first byte.
  return found->second.subspan(8);
}

ParsedSlice parseSlice(std::span<const uint8_t> slice) {
  ParsedSlice p{};
  p.bytes = slice;
  EXPECT_EQ(u32le(slice, 0), 0xfeedfacfu);
  p.cputype = u32le(slice, 4);
  p.cpusubtype = u32le(slice, 8);
  p.filetype = u32le(slice, 12);
  p.ncmds = u32le(slice, 16);
  p.sizeofcmds = u32le(slice, 20);
  // The load commands follow the 32-byte 64-bit Mach-O header.
  size_t at = 32;
  for (uint32_t i = 0; i < p.ncmds; ++i) {
    uint32_t cmd = u32le(slice, at);
    uint32_t size = u32le(slice, at + 4);
    if (cmd == 0x1d) {
      p.dataoff = u32le(slice, at + 8);
      p.datasize = u32le(slice, at + 12);
      p.codeSignatureIsLastCommand = i + 1 == p.ncmds;
    }
    // In a 64-bit segment command the name is at 8, the file offset at 40 and the file size at 48.
    if (cmd == 0x19 && std::string(reinterpret_cast<const char*>(&slice[at + 8])) == "__LINKEDIT") {
      p.linkeditEnd = u64le(slice, at + 40) + u64le(slice, at + 48);
    }
    at += size;
  }
  // The commands must fill exactly the space the header declares for them.
  EXPECT_EQ(at, 32 + p.sizeofcmds);
  // An unsigned slice ends here with no blobs, so cms() is empty for it.
  if (p.dataoff == 0) return p;
  std::span<const uint8_t> sb = slice.subspan(p.dataoff, p.datasize);
  EXPECT_EQ(u32be(sb, 0), kEmbeddedSignatureMagic);
  p.superBlobLength = u32be(sb, 4);
  EXPECT_LE(p.superBlobLength, p.datasize);
  uint32_t count = u32be(sb, 8);
  for (uint32_t i = 0; i < count; ++i) {
    // Index entries are 8 bytes after a 12-byte header: entry 2 has its slot at 28 and its offset
    // at 32. Offsets count from the start of the SuperBlob, and signature fields are big-endian
    // although the slice is little-endian.
    uint32_t slot = u32be(sb, 12 + 8 * i);
    uint32_t offset = u32be(sb, 16 + 8 * i);
    uint32_t length = u32be(sb, offset + 4);
    EXPECT_LE(offset + length, p.superBlobLength);
    // A repeated slot keeps its last blob here, while slotOrder shows both entries.
    p.blobs[slot] = sb.subspan(offset, length);
    p.slotOrder.push_back(slot);
  }
  return p;
}

ParsedCodeDirectory parseCodeDirectory(std::span<const uint8_t> blob) {
  ParsedCodeDirectory cd{};
  cd.bytes = blob;
  EXPECT_EQ(u32be(blob, 0), kCodeDirectoryMagic);
  EXPECT_EQ(u32be(blob, 4), blob.size());
  cd.version = u32be(blob, 8);
  cd.flags = u32be(blob, 12);
  cd.hashOffset = u32be(blob, 16);
  cd.identOffset = u32be(blob, 20);
  cd.nSpecial = u32be(blob, 24);
  cd.nCode = u32be(blob, 28);
  cd.codeLimit = u32be(blob, 32);
  cd.hashSize = blob[36];
  cd.hashType = blob[37];
  cd.pageSizeLog2 = blob[39];
  cd.identifier = reinterpret_cast<const char*>(&blob[cd.identOffset]);
  // The team offset exists from version 0x20200 on, and zero there means no team.
  if (cd.version >= 0x20200 && u32be(blob, 48) != 0) {
    cd.teamId = reinterpret_cast<const char*>(&blob[u32be(blob, 48)]);
  }
  return cd;
}

CmsPtr parseCms(std::span<const uint8_t> der) {
  // d2i moves the pointer it is given, so it gets a copy. The result is null when the bytes do not
  // parse.
  const unsigned char* cursor = der.data();
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
}

namespace {

// Steps into a constructed element (enter) or over it; returns false at a fault.
bool step(const unsigned char*& at, const unsigned char* end, bool enter,
          std::span<const uint8_t>* whole = nullptr) {
  // ASN1_get_object moves `at` past the header, so the start is kept for `whole` to cover header
  // and content.
  const unsigned char* start = at;
  long length = 0;
  int tag = 0, cls = 0;
  int flags = ASN1_get_object(&at, &length, &tag, &cls, end - at);
  if (flags & 0x80) return false;
  if (whole != nullptr) *whole = std::span(start, static_cast<size_t>(at - start + length));
  if (!enter) at += length;
  return true;
}

}  // namespace

std::span<const uint8_t> rawSignedAttributes(std::span<const uint8_t> cmsDer) {
  const unsigned char* at = cmsDer.data();
  const unsigned char* end = at + cmsDer.size();
  std::span<const uint8_t> found;
  // ContentInfo { oid, [0] { SignedData { version, digests, encap, [0] certs, signerInfos {
  //   SignerInfo { version, sid, digest, [0] signedAttrs ...
  bool ok = step(at, end, true) && step(at, end, false) && step(at, end, true) &&
            step(at, end, true) && step(at, end, false) && step(at, end, false) &&
            step(at, end, false);
  // The certificates are optional, so this element is skipped only when its [0] tag, 0xa0, is
  // there.
  if (ok && *at == 0xa0) ok = step(at, end, false);
  ok = ok && step(at, end, true) && step(at, end, true) && step(at, end, false) &&
       step(at, end, false) && step(at, end, false) && *at == 0xa0 && step(at, end, false, &found);
  return ok ? found : std::span<const uint8_t>{};
}

std::string pkiPath(const std::string& name) { return defaultPkiDirectory() + "/" + name; }

Bytes readFile(const std::string& path) {
  // A stream that failed to open compares equal to the end iterator at once, which gives the empty
  // result.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_signer::testing
