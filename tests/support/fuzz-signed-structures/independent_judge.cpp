/*
 * Parses Mach-O files, thin or fat, down to their code signatures and decides independently
 * whether a fuzzed file or bundle should be accepted. readLayout turns bytes into slices, blobs
 * and CodeDirectories through a bounds-checked Reader, and the other entry points all work on that
 * Layout. judge compares a file with its seed, recomputes hashes and checks the CMS signature,
 * answering undecided where a field differs from what it models. judgeBundle binds Info.plist and
 * the resource seal to the executable, then lets BundleJudge walk the folder against the sealed
 * rules and entries. rehashCodeDirectories rewrites hash slots after a mutation and leaves the CMS
 * signature untouched.
 */
#include "tests/support/fuzz-signed-structures/independent_judge.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <optional>

namespace platform::security::testing {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads with the bounds checked against the whole file.
struct Reader {
  Bytes file;

  // The length is compared with what remains after `at`, because `at + length` could wrap for
  // hostile 64-bit values. With a 10-byte file, at 8 and length 4, only 2 bytes remain and the
  // answer is false.
  bool has(std::uint64_t at, std::uint64_t length) const {
    return at <= file.size() && length <= file.size() - at;
  }
  // Big-endian reads serve the fat header and the signature blobs; the Mach-O header and load
  // commands go through le32 and le64. Empty means the field runs past the file, so a dereference
  // without a test needs an earlier range check.
  std::optional<std::uint32_t> be32(std::uint64_t at) const {
    if (!has(at, 4)) return std::nullopt;
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
           std::uint32_t{file[at + 2]} << 8 | file[at + 3];
  }
  std::optional<std::uint32_t> le32(std::uint64_t at) const {
    if (!has(at, 4)) return std::nullopt;
    return std::uint32_t{file[at + 3]} << 24 | std::uint32_t{file[at + 2]} << 16 |
           std::uint32_t{file[at + 1]} << 8 | file[at];
  }
  std::optional<std::uint64_t> le64(std::uint64_t at) const {
    auto low = le32(at);
    auto high = le32(at + 4);
    if (!low || !high) return std::nullopt;
    return std::uint64_t{*high} << 32 | *low;
  }
};

// Builds a fresh Layout carrying just the reason, so slices parsed before the failure are not
// handed to the caller.
Layout unsound(std::string why) {
  Layout layout;
  layout.why = std::move(why);
  return layout;
}

// Segment names fill 16 bytes and need no terminator when full, so the copy has a 17th zero byte.
// The length comparison makes the match exact rather than a prefix match.
bool named(const Reader& r, std::uint64_t at, const char* name) {
  if (!r.has(at, 16)) return false;
  char field[17] = {};
  std::memcpy(field, r.file.data() + at, 16);
  return std::strncmp(field, name, 16) == 0 && std::strlen(field) == std::strlen(name);
}

const EVP_MD* digestFor(std::uint8_t hashType) {
  switch (hashType) {
    case 1:
      return EVP_sha1();
    // Types 2 and 3 share SHA-256; they differ only in how many bytes are kept, which sizeFor
    // decides. The two switches must cover the same types.
    case 2:
    case 3:
      return EVP_sha256();
    case 4:
      return EVP_sha384();
    default:
      return nullptr;
  }
}

// Bytes stored per slot for a hash type: type 3 keeps 20 of the 32 bytes SHA-256 produces. Zero
// marks an unknown type, which readCodeDirectory never accepts as sane.
std::size_t sizeFor(std::uint8_t hashType) {
  switch (hashType) {
    case 1:
    case 3:
      return 20;
    case 2:
      return 32;
    case 4:
      return 48;
    default:
      return 0;
  }
}

// Digests into a buffer of the largest size and then cuts it to the stored size, so the result can
// be compared directly with a slot. An unknown type yields an empty vector, since sizeFor gives 0.
std::vector<std::uint8_t> hashOf(std::uint8_t hashType, Bytes data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, digestFor(hashType), nullptr);
  out.resize(std::min<std::size_t>(length, sizeFor(hashType)));
  return out;
}

// Decodes the fixed header at the start of the blob and then decides whether its numbers agree
// with each other and with the slice. `codeEnd` is the offset of the signature within the slice.
// An inconsistent directory is still returned, with sane false, so callers must test sane before
// they use the slot ranges.
JudgedCodeDirectory readCodeDirectory(const Reader& r, const JudgedBlob& blob,
                                      const JudgedSlice& slice, std::uint64_t codeEnd) {
  JudgedCodeDirectory cd;
  cd.slot = blob.slot;
  std::size_t at = blob.bytes.begin;
  auto length = r.be32(at + 4);
  auto hashOffset = r.be32(at + 16);
  auto nSpecial = r.be32(at + 24);
  auto nCode = r.be32(at + 28);
  auto codeLimit = r.be32(at + 32);
  // The header bytes up to 40 must exist and the stated length must fit in the blob; otherwise
  // only the slot number is filled in. This also covers the single-byte reads that follow.
  if (!length || !hashOffset || !nSpecial || !nCode || !codeLimit || !r.has(at, 40) ||
      *length > blob.bytes.end - at) {
    return cd;
  }
  cd.bytes = {at, at + *length};
  cd.hashSize = r.file[at + 36];
  cd.hashType = r.file[at + 37];
  cd.pageSizeLog2 = r.file[at + 39];
  cd.nSpecialSlots = *nSpecial;
  cd.nCodeSlots = *nCode;
  cd.codeLimit = *codeLimit;
  cd.hashOffset = *hashOffset;
  std::uint64_t slots = std::uint64_t{cd.nSpecialSlots} * cd.hashSize;
  // Rounds up to whole 4096-byte pages, in 64 bits so the addition cannot wrap: a codeLimit of
  // 10000 gives 14095 / 4096 = 3 pages, and 8192 gives exactly 2. Only a page size of 2^12 is
  // modelled.
  std::uint64_t pages = cd.pageSizeLog2 == 12 ? (std::uint64_t{cd.codeLimit} + 4095) / 4096 : 0;
  // These conditions let the hashing loops index without further checks: special slots fit below
  // hashOffset, code slots end inside the directory, there is exactly one slot per page, and the
  // hashed code stops before the signature.
  cd.sane = cd.hashSize != 0 && cd.hashSize == sizeFor(cd.hashType) && cd.pageSizeLog2 == 12 &&
            *nSpecial < 64 && slots <= cd.hashOffset && cd.nCodeSlots == pages &&
            cd.hashOffset + std::uint64_t{cd.nCodeSlots} * cd.hashSize <= *length &&
            cd.codeLimit <= codeEnd && codeEnd <= slice.bytes.end - slice.bytes.begin;
  // Special slots lie directly below hashOffset and code slots start at it. With hashOffset 200,
  // three special slots, three pages and 32-byte hashes, `fields` covers bytes 0 to 104 of the
  // directory and `hashSlots` covers 104 to 296.
  if (cd.sane) {
    cd.fields = {at, at + cd.hashOffset - static_cast<std::size_t>(slots)};
    cd.hashSlots = {cd.fields.end, at + cd.hashOffset + std::size_t{cd.nCodeSlots} * cd.hashSize};
  }
  return cd;
}

// Reads the blob index into slice.blobs and returns a reason on failure, nothing on success.
// readSlice must have confirmed that the data range lies in the slice, because the offsets here
// build on it.
std::optional<std::string> readSuperBlob(const Reader& r, JudgedSlice& slice,
                                         std::uint64_t dataOffset, std::uint64_t dataSize) {
  std::size_t at = slice.bytes.begin + dataOffset;
  auto magic = r.be32(at);
  auto length = r.be32(at + 4);
  auto count = r.be32(at + 8);
  if (!magic || *magic != 0xfade0cc0) return "SuperBlob magic";
  if (!length || *length > dataSize || *length < 12) return "SuperBlob length";
  // The header takes 12 bytes and each index entry 8, so a length of 36 leaves room for (36 - 12)
  // / 8 = 3 entries. Dividing instead of multiplying the count avoids overflow.
  if (!count || *count > (*length - 12) / 8) return "SuperBlob count";
  slice.superBlob = {at, at + *length};
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Both dereferences hold because the count was checked against the length, the length against
    // the signature data, and that data against the slice.
    std::uint32_t slot = *r.be32(at + 12 + 8 * i);
    std::uint32_t offset = *r.be32(at + 16 + 8 * i);
    auto blobLength = r.be32(at + offset + 4);
    // A blob must start after the whole index and have its 8-byte header and full stated length
    // inside the SuperBlob. The length is at least 12 here, so `*length - 8` does not underflow.
    if (offset < 12 + 8 * std::uint64_t{*count} || offset > *length - 8 || !blobLength ||
        *blobLength < 8 || *blobLength > *length - offset) {
      return "SuperBlob index entry " + std::to_string(i);
    }
    // blobAt returns the first match for a slot, so a repeated slot would leave it open which blob
    // the hashes refer to.
    for (const auto& other : slice.blobs) {
      if (other.slot == slot) return "SuperBlob slot repeated";
    }
    slice.blobs.push_back({slot, {at + offset, at + offset + *blobLength}});
  }
  return std::nullopt;
}

// Walks the load commands once, remembering the signature command and the __LINKEDIT range, and
// only afterwards relates the two, so their order in the file does not matter. It then reads the
// SuperBlob and each CodeDirectory in it. A returned string makes the whole layout unsound.
std::optional<std::string> readSlice(const Reader& r, JudgedSlice& slice) {
  std::size_t base = slice.bytes.begin;
  std::uint64_t size = slice.bytes.end - base;
  if (r.le32(base) != 0xfeedfacfu) return "not a 64-bit little-endian slice";
  auto count = r.le32(base + 16);
  auto commandsSize = r.le32(base + 20);
  if (size < 32 || !count || !commandsSize || *commandsSize > size - 32) {
    return "load commands past the slice";
  }
  slice.commands = {base + 32, base + 32 + *commandsSize};
  // `at` counts from the start of the slice and begins after the 32-byte header. It never passes
  // 32 + commandsSize, which keeps the subtraction in the next length check from wrapping. If the
  // count promises more commands than fit, the remaining room falls below 8 and the loop refuses.
  std::uint64_t at = 32;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> signature;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> linkEdit;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto type = r.le32(base + at);
    auto length = r.le32(base + at + 4);
    if (!type || !length || *length < 8 || *length > 32 + std::uint64_t{*commandsSize} - at) {
      return "load command past sizeofcmds";
    }
    if (*type == 0x1) return "32-bit segment in a 64-bit slice";
    if (*type == 0x19) {
      auto sections = r.le32(base + at + 64);
      // A segment command is 72 bytes plus 80 per section, so two sections need exactly 232. Once
      // this holds, the 64-bit fields at 40 and 48 lie inside the command and can be dereferenced.
      if (*length < 72 || !sections || *length != 72 + std::uint64_t{*sections} * 80) {
        return "segment command size";
      }
      if (named(r, base + at + 8, "__LINKEDIT")) {
        linkEdit = {*r.le64(base + at + 40), *r.le64(base + at + 48)};
      }
    }
    if (*type == 0x1d) {
      if (signature) return "two code signatures";
      if (*length != 16) return "code signature command size";
      signature = {*r.le32(base + at + 8), *r.le32(base + at + 12)};
    }
    at += *length;
  }
  // An unsigned slice is still a sound layout; signedSlice stays unset and judge gives the verdict
  // on it.
  if (!signature) return std::nullopt;
  if (!linkEdit) return "code signature without __LINKEDIT";
  auto [offset, length] = *signature;
  auto [editOffset, editSize] = *linkEdit;
  // Offset and length come from 32-bit fields widened to 64, so their sum cannot wrap. The
  // __LINKEDIT values are full 64-bit numbers and need the explicit overflow test before they are
  // added.
  if (offset + length > size) return "code signature past the slice";
  if (offset < editOffset || editSize > UINT64_MAX - editOffset ||
      offset + length > editOffset + editSize) {
    return "code signature outside __LINKEDIT";
  }
  slice.linkEditEnd = editOffset + editSize;
  slice.signedSlice = true;
  auto problem = readSuperBlob(r, slice, offset, length);
  if (problem) return problem;
  std::vector<JudgedBlob> directories;
  for (const auto& blob : slice.blobs) {
    // Slot 0 holds the primary CodeDirectory and 0x1000 to 0x1004 the alternates. checkHashes uses
    // the same set to tell directories from other blobs, so the two conditions must change
    // together.
    if (blob.slot == 0 || (blob.slot >= 0x1000 && blob.slot <= 0x1004)) directories.push_back(blob);
  }
  // Sorting by slot puts the primary first whatever the index order; judge and judgeBundle take
  // the front element.
  std::sort(directories.begin(), directories.end(),
            [](const JudgedBlob& a, const JudgedBlob& b) { return a.slot < b.slot; });
  for (const auto& blob : directories) {
    if (r.be32(blob.bytes.begin) != 0xfade0c02u) return "CodeDirectory magic";
    slice.codeDirectories.push_back(readCodeDirectory(r, blob, slice, offset));
  }
  return std::nullopt;
}

// Checks the table of a fat file and adds one JudgedSlice per entry with only its byte range set;
// readSlice fills in the rest later. Each slice must lie in the file, start after the table, be
// aligned and overlap no earlier one.
std::optional<std::string> readFat(const Reader& r, Layout& layout) {
  auto count = r.be32(4);
  if (!count || *count == 0 || *count > 64) return "fat count";
  // Eight bytes of header and 20 per entry: two slices give a table of 48 bytes. The check that
  // follows covers every entry read in the loop.
  layout.fatTable = {0, 8 + 20 * std::size_t{*count}};
  if (!r.has(0, layout.fatTable.end)) return "fat table truncated";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::size_t at = 8 + 20 * std::size_t{i};
    std::uint32_t cpu = *r.be32(at), subtype = *r.be32(at + 4);
    std::uint64_t offset = *r.be32(at + 8), size = *r.be32(at + 12);
    std::uint32_t align = *r.be32(at + 16);
    if (size == 0 || !r.has(offset, size)) return "fat slice outside the file";
    if (offset < layout.fatTable.end) return "fat slice over the table";
    // `align` is a power of two, so 14 asks for multiples of 16384. The bound of 31 is tested
    // first to keep the shift within its type.
    if (align > 31 || offset % (std::uint64_t{1} << align) != 0) return "fat slice misaligned";
    for (const auto& [o, s] : ranges) {
      if (offset < o + s && o < offset + size) return "fat slices overlap";
    }
    ranges.emplace_back(offset, size);
    JudgedSlice slice;
    slice.bytes = {static_cast<std::size_t>(offset), static_cast<std::size_t>(offset + size)};
    // The CPU fields are compared only when the slice starts with the 64-bit magic; other content
    // is left for readSlice to refuse. The table is big-endian and the slice header little-endian,
    // hence the two kinds of read.
    if (r.le32(offset) == 0xfeedfacfu &&
        (r.le32(offset + 4) != cpu || r.le32(offset + 8) != subtype)) {
      return "fat CPU differs from the slice";
    }
    layout.slices.push_back(slice);
  }
  return std::nullopt;
}

// A range that runs past either buffer counts as unequal, so files of different lengths can be
// compared without a check by the caller.
bool equalRange(Bytes a, Bytes b, Range range) {
  return range.end <= a.size() && range.end <= b.size() &&
         std::equal(a.begin() + range.begin, a.begin() + range.end, b.begin() + range.begin);
}

const JudgedBlob* blobAt(const JudgedSlice& slice, std::uint32_t slot) {
  for (const auto& blob : slice.blobs) {
    if (blob.slot == slot) return &blob;
  }
  return nullptr;
}

// Hashes of one CodeDirectory; empty when they all hold.
std::string checkHashes(Bytes file, const JudgedSlice& slice, const JudgedCodeDirectory& cd,
                        bool inBundle) {
  // Slot 0 of the code hashes starts here; page hashes run upwards from it and special slots
  // downwards. The directory must be sane, since nothing below checks the slot positions again.
  std::size_t slots = cd.bytes.begin + cd.hashOffset;
  for (std::uint32_t page = 0; page < cd.nCodeSlots; ++page) {
    std::size_t begin = slice.bytes.begin + std::size_t{page} * 4096;
    // The last page ends at codeLimit. For a codeLimit of 10000 the third page hashes bytes 8192
    // to 10000 only, without padding.
    std::size_t end = std::min<std::size_t>(begin + 4096, slice.bytes.begin + cd.codeLimit);
    auto expected = hashOf(cd.hashType, file.subspan(begin, end - begin));
    if (!std::equal(expected.begin(), expected.end(),
                    file.begin() + slots + std::size_t{page} * cd.hashSize)) {
      return "page " + std::to_string(page) + " hash";
    }
  }
  for (std::uint32_t n = 1; n <= cd.nSpecialSlots; ++n) {
    Bytes stored = file.subspan(slots - std::size_t{n} * cd.hashSize, cd.hashSize);
    bool zero = std::all_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b == 0; });
    const JudgedBlob* blob = blobAt(slice, n);
    // In a bundle these two slots hold the hashes of Info.plist and the CodeResources seal, which
    // are separate files rather than blobs; judgeBundle compares them.
    if (inBundle && (n == 1 || n == 3)) continue;
    if (blob == nullptr) {
      // An all-zero slot is how a directory says that it has no such component. A nonzero hash
      // with nothing to compare against is refused.
      if (!zero) return "special slot " + std::to_string(n) + " without its blob";
      continue;
    }
    auto expected =
        hashOf(cd.hashType, file.subspan(blob->bytes.begin, blob->bytes.end - blob->bytes.begin));
    if (!std::equal(expected.begin(), expected.end(), stored.begin())) {
      return "special slot " + std::to_string(n) + " hash";
    }
  }
  // Refuses a blob that no special slot covers, because it could change without breaking a hash.
  // CodeDirectories and the CMS blob in slot 0x10000 are exempt, as they are not bound through
  // special slots.
  for (const auto& blob : slice.blobs) {
    bool directory = blob.slot == 0 || (blob.slot >= 0x1000 && blob.slot <= 0x1004);
    if (!directory && blob.slot != 0x10000 && blob.slot > cd.nSpecialSlots) {
      return "blob of slot " + std::to_string(blob.slot) + " not bound";
    }
  }
  return {};
}

struct Tlv {
  std::uint8_t tag = 0;
  Bytes whole;
  Bytes content;
};

// One DER element with a definite length at the start of `bytes`.
std::optional<Tlv> readTlv(Bytes bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = bytes[1];
  if (length == 0x80) return std::nullopt;
  // In the long form the low seven bits count the length bytes. For 30 82 01 0A the count is 2,
  // the length 266, the header 4 bytes and the whole element 270. At most four length bytes are
  // taken.
  if (length > 0x80) {
    std::size_t count = length & 0x7f;
    if (count > 4 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
    header += count;
  }
  if (length > bytes.size() - header) return std::nullopt;
  return Tlv{bytes[0], bytes.first(header + length), bytes.subspan(header, length)};
}

// Splits content into consecutive elements that must fill it exactly; leftover bytes that form no
// element make the result empty. Each element is at least two bytes long, so the loop always
// advances. Empty content gives an empty list, not a failure.
std::optional<std::vector<Tlv>> childrenOf(Bytes content) {
  std::vector<Tlv> out;
  while (!content.empty()) {
    auto child = readTlv(content);
    if (!child) return std::nullopt;
    out.push_back(*child);
    content = content.subspan(child->whole.size());
  }
  return out;
}

// The signed attributes as received: ContentInfo { OID, [0] SignedData {
// version, digests, content, [0] certificates?, [1] crls?, signerInfos {
// SignerInfo { version, sid, digest, [0] attributes ... } } } }.
std::optional<Bytes> receivedAttributes(Bytes der) {
  auto info = readTlv(der);
  if (!info) return std::nullopt;
  auto parts = childrenOf(info->content);
  if (!parts || parts->size() != 2) return std::nullopt;
  auto signedData = readTlv((*parts)[1].content);
  if (!signedData) return std::nullopt;
  auto members = childrenOf(signedData->content);
  if (!members || members->empty()) return std::nullopt;
  // The signer set is the last member of SignedData, so taking the back works whether or not the
  // optional certificates and CRLs are present. Exactly one signer is accepted.
  auto signers = childrenOf(members->back().content);
  if (!signers || signers->size() != 1) return std::nullopt;
  auto fields = childrenOf((*signers)[0].content);
  // The fourth field must be the [0] attributes; a signer without them has another tag here. The
  // result is a view into `der` and lives no longer than those bytes.
  if (!fields || fields->size() < 4 || (*fields)[3].tag != 0xa0) return std::nullopt;
  return (*fields)[3].whole;
}

// kFailed leads judge to an invalid verdict. kUnreadable means OpenSSL parsed the message but
// receivedAttributes could not follow it, which only rules out a valid verdict.
enum class CmsCheck { kVerified, kFailed, kUnreadable };

// The signature over the received signed attributes and their messageDigest
// over the slot-0 CodeDirectory; certificates are not judged. (OpenSSL's
// CMS_verify re-encodes the attributes in DER order, which the platform's
// signer does not keep, so it cannot be the judge here.)
CmsCheck checkCms(Bytes file, const JudgedBlob& signature, const JudgedCodeDirectory& primary) {
  // readSuperBlob accepts no blob shorter than 8 bytes, so the magic can be read directly and the
  // DER payload starts after that header.
  if (*Reader{file}.be32(signature.bytes.begin) != 0xfade0b01) return CmsCheck::kFailed;
  Bytes der =
      file.subspan(signature.bytes.begin + 8, signature.bytes.end - signature.bytes.begin - 8);
  const unsigned char* cursor = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size()));
  if (cms == nullptr) {
    ERR_clear_error();
    return CmsCheck::kFailed;
  }
  CmsCheck result = CmsCheck::kFailed;
  auto attributes = receivedAttributes(der);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!attributes) {
    result = CmsCheck::kUnreadable;
  } else if (sk_CMS_SignerInfo_num(signers) == 1 && CMS_set1_signers_certs(cms, nullptr, 0) == 1) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, &certificate, nullptr, nullptr);
    // The digest is SHA-256 over the whole primary directory whatever hash type that directory
    // uses for its own slots; a messageDigest made with another algorithm does not match.
    auto digest =
        hashOf(2, file.subspan(primary.bytes.begin, primary.bytes.end - primary.bytes.begin));
    // The position -3 makes OpenSSL return a value only if the attribute occurs once and has a
    // single value, so duplicates count as absent.
    const auto* stated = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    bool digestHolds = stated != nullptr &&
                       static_cast<std::size_t>(ASN1_STRING_length(stated)) == digest.size() &&
                       std::equal(digest.begin(), digest.end(), ASN1_STRING_get0_data(stated));
    // CMS signs the attributes with the SET OF tag 0x31, while the message carries them under the
    // implicit tag 0xa0. The tag is swapped in a copy and the order of the attributes stays as
    // received.
    std::vector<std::uint8_t> signedBytes(attributes->begin(), attributes->end());
    signedBytes[0] = 0x31;
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The tests run in order, so a null certificate or context is never passed on. The certificate
    // is borrowed from `cms`, which is why that is freed only at the end.
    bool signatureHolds = certificate != nullptr && context != nullptr &&
                          EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr,
                                               X509_get0_pubkey(certificate)) == 1 &&
                          EVP_DigestVerify(context, ASN1_STRING_get0_data(value),
                                           static_cast<std::size_t>(ASN1_STRING_length(value)),
                                           signedBytes.data(), signedBytes.size()) == 1;
    EVP_MD_CTX_free(context);
    if (digestHolds && signatureHolds) result = CmsCheck::kVerified;
  }
  CMS_ContentInfo_free(cms);
  // Failures are expected with fuzzed input; clearing OpenSSL's error queue keeps them from
  // showing up in a later, unrelated call.
  ERR_clear_error();
  return result;
}

// What may differ from the seed in a file this reader calls valid.
std::vector<Range> contentRanges(const JudgedSlice& slice) {
  std::vector<Range> ranges;
  for (const auto& cd : slice.codeDirectories) {
    // Code after the load commands may change because the page hashes cover it. The Mach-O header
    // and the load commands are left out, so a change there ends as undecided even when the hashes
    // hold.
    ranges.push_back({slice.commands.end, slice.bytes.begin + cd.codeLimit});
    ranges.push_back(cd.hashSlots);
  }
  for (const auto& blob : slice.blobs) {
    // The payloads of slots 2 to 11 and of the CMS blob may differ, but not their 8-byte headers.
    // The SuperBlob index and the CodeDirectory fields are in no range and must equal the seed.
    if (blob.slot == 0x10000 || (blob.slot >= 2 && blob.slot <= 11)) {
      ranges.push_back({blob.bytes.begin + 8, blob.bytes.end});
    }
  }
  ranges.push_back({slice.superBlob.end, slice.bytes.end});
  return ranges;
}

// Every differing byte must fall in at least one range, with the end exclusive; ranges may
// overlap. Files of different sizes are rejected at once, since offsets would no longer
// correspond.
bool differsOnlyIn(Bytes file, Bytes seed, const std::vector<Range>& ranges) {
  if (file.size() != seed.size()) return false;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == seed[i]) continue;
    bool allowed = std::any_of(ranges.begin(), ranges.end(),
                               [i](const Range& r) { return i >= r.begin && i < r.end; });
    if (!allowed) return false;
  }
  return true;
}

// lstat does not follow links, so a symbolic link gives no bytes even when it points to a regular
// file. This applies to Info.plist and the seal as well as to sealed resources.
std::optional<std::vector<std::uint8_t>> fileBytes(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

// The bundle rules as the platform's code states them, written apart from
// the verifier: ResourceBuilder (resources.cpp) for the rules, the walk and
// the sealed entries; SecStaticCode::loadResources, validateResource and
// checkOptionalResource (StaticCode.cpp) for what is refused; the
// exclusions of BundleDiskRep::adjustResources (bundlediskrep.cpp).

struct PlistOwner {
  plist_t root = nullptr;
  ~PlistOwner() { plist_free(root); }
};

// Accepts null, so the result of a dictionary lookup can be tested in one step; an absent key
// fails like a wrong type.
bool isType(plist_t node, plist_type type) {
  return node != nullptr && plist_get_node_type(node) == type;
}

// libplist hands out an allocated copy that the caller must free; it is moved into a std::string
// first. dataOf does the same for data nodes.
std::string textOf(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text == nullptr ? "" : text;
  std::free(text);
  return out;
}

std::vector<std::uint8_t> dataOf(plist_t node) {
  char* data = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(node, &data, &length);
  std::vector<std::uint8_t> out(data, data + length);
  std::free(data);
  return out;
}

struct JudgeRule {
  std::string pattern;
  std::uint32_t weight = 1;
  bool omitted = false;
  bool nested = false;
  // The deleter calls regfree before it frees the memory. Shared ownership lets rules be moved and
  // sorted without releasing a compiled pattern twice.
  std::shared_ptr<regex_t> compiled;
};

// A boolean flag of a rule dictionary: absent is false; another type makes
// the rule unusable.
bool flagOf(plist_t rule, const char* key, bool& value) {
  plist_t node = plist_dict_get_item(rule, key);
  if (node == nullptr) return true;
  if (!isType(node, PLIST_BOOLEAN)) return false;
  std::uint8_t flag = 0;
  plist_get_bool_val(node, &flag);
  value = flag != 0;
  return true;
}

// cfNumber<unsigned int>: a long long without loss, then its low 32 bits.
std::optional<std::uint32_t> weightOf(plist_t node) {
  if (isType(node, PLIST_UINT)) {
    // This libplist keeps every integer as 64 bits, negative ones in two's
    // complement: as a long long, each is what CoreFoundation reads.
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // Keeps the low 32 bits: 4294967297 becomes 1, and -1, held as 64 one bits, becomes
    // 4294967295.
    return static_cast<std::uint32_t>(value);
  }
  if (isType(node, PLIST_REAL)) {
    double value = 0;
    plist_get_real_val(node, &value);
    if (!(value == static_cast<double>(static_cast<long long>(value)))) return std::nullopt;
    if (value < -9.2e18 || value > 9.2e18) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<long long>(value));
  }
  return std::nullopt;
}

// Turns the rule dictionary into compiled rules. One bad weight, flag, value type or pattern makes
// the whole set unusable, because a dropped rule would change which files need a seal.
std::optional<std::vector<JudgeRule>> rulesOf(plist_t rules) {
  std::vector<JudgeRule> out;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(rules, &iterator);
  bool sound = true;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(rules, iterator, &key, &value);
    if (key == nullptr) break;
    JudgeRule rule;
    rule.pattern = key;
    std::free(key);
    if (isType(value, PLIST_BOOLEAN)) {
      std::uint8_t flag = 0;
      plist_get_bool_val(value, &flag);
      // A bare boolean is a short form: true includes matching files with weight 1, false omits
      // them.
      rule.omitted = flag == 0;
    } else if (isType(value, PLIST_DICT)) {
      if (plist_t weight = plist_dict_get_item(value, "weight")) {
        auto read = weightOf(weight);
        if (!read) sound = false;
        rule.weight = read.value_or(1);
      }
      bool optional = false;
      // The `optional` flag is read only to check its type; its value has no effect on the rule.
      // The chain stops at the first unusable flag.
      sound = sound && flagOf(value, "omit", rule.omitted) && flagOf(value, "optional", optional) &&
              flagOf(value, "nested", rule.nested);
    } else {
      sound = false;
    }
    rule.compiled.reset(new regex_t, [](regex_t* r) {
      regfree(r);
      delete r;
    });
    if (regcomp(rule.compiled.get(), rule.pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      rule.compiled.reset();
      sound = false;
    }
    if (!sound) break;
    out.push_back(std::move(rule));
  }
  std::free(iterator);
  if (!sound) return std::nullopt;
  // Of equal weights the first in key order wins (the verifier's order; the
  // platform's is its dictionary's).
  std::sort(out.begin(), out.end(),
            [](const JudgeRule& a, const JudgeRule& b) { return a.pattern < b.pattern; });
  return out;
}

// The seal as this libplist reads it: CoreFoundation takes a UTF-8 byte
// order mark or UTF-16 with its mark (encodingForXMLData,
// CFPropertyList.c); here the mark is dropped and UTF-16 narrowed, which
// holds for the ASCII seals the fuzzer writes (others are left to fail).
std::vector<std::uint8_t> sealText(const std::vector<std::uint8_t>& seal) {
  if (seal.size() >= 3 && seal[0] == 0xEF && seal[1] == 0xBB && seal[2] == 0xBF) {
    return std::vector<std::uint8_t>(seal.begin() + 3, seal.end());
  }
  bool little = seal.size() >= 2 && seal[0] == 0xFF && seal[1] == 0xFE;
  bool big = seal.size() >= 2 && seal[0] == 0xFE && seal[1] == 0xFF;
  if (!little && !big) return seal;
  std::vector<std::uint8_t> out;
  // Takes two bytes per character after the mark: FF FE 3C 00 gives the single byte 3C. Any
  // character outside ASCII makes the result empty, which judgeBundle then refuses because no
  // dictionary can be parsed from it.
  for (std::size_t i = 2; i + 1 < seal.size(); i += 2) {
    std::uint8_t high = little ? seal[i + 1] : seal[i];
    std::uint8_t low = little ? seal[i] : seal[i + 1];
    if (high != 0 || low >= 0x80) return {};
    out.push_back(low);
  }
  return out;
}

// Judges a bundle folder in two passes that share met_: walk goes from the files on disk to the
// seal, then run goes from the seal back to the disk. The first problem found ends the work and
// its text is the result; an empty text means that all rules hold. Use an instance for one run, as
// met_ is not cleared.
class BundleJudge {
 public:
  BundleJudge(std::string contents, std::string executable, plist_t files, int version,
              std::vector<JudgeRule> rules, std::vector<std::uint8_t> hashTypes)
      : contents_(std::move(contents)),
        executable_(std::move(executable)),
        files_(files),
        version_(version),
        rules_(std::move(rules)),
        hashTypes_(std::move(hashTypes)) {}

  std::string run() {
    std::string problem = walk(contents_, "");
    if (!problem.empty()) return problem;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(files_, &iterator);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(files_, iterator, &key, &value);
      if (key == nullptr) break;
      std::string name = key;
      std::free(key);
      // Names met in the walk have already been judged. Any other sealed entry has no counterpart
      // that the walk judged, which is accepted only if the entry is well formed and marked
      // optional.
      if (met_.count(name) != 0) continue;
      bool optional = false;
      if (!entryShape(value, optional)) problem = "malformed entry: " + name;
      if (problem.empty() && !optional) problem = "missing: " + name;
      if (!problem.empty()) break;
    }
    std::free(iterator);
    return problem;
  }

 private:
  // Returns the rule that decides `path`, or nullptr; `excluded` for the
  // adjustResources exclusions.
  const JudgeRule* decide(const std::string& path, bool& excluded) const {
    // Matches whole relative paths, so only these items at the top of the contents folder and the
    // main executable are left out; the same name deeper down is judged normally. They are bound
    // by other means or not sealed as resources.
    excluded = path == "_CodeSignature" || path == "CodeResources" || path == "_MASReceipt" ||
               path == executable_;
    if (excluded) return nullptr;
    const JudgeRule* best = nullptr;
    for (const auto& rule : rules_) {
      if (regexec(rule.compiled.get(), path.c_str(), 0, nullptr, 0) != 0) continue;
      // Only a strictly greater weight replaces the current choice, so equal weights keep the
      // earlier rule in the order set by rulesOf.
      if (best == nullptr || rule.weight > best->weight) best = &rule;
    }
    return best;
  }

  // Visits names in sorted order so the reported problem does not depend on the order of the file
  // system. `prefix` is empty at the top and ends in a slash below it, which makes `relative` the
  // key used in the seal.
  std::string walk(const std::string& folder, const std::string& prefix) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return {};  // unreadable folders pass outside strict validation
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = folder + "/" + name;
      std::string relative = prefix + name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;
      bool excluded = false;
      std::string problem;
      if (S_ISDIR(info.st_mode)) {
        const JudgeRule* rule = decide(relative, excluded);
        if (excluded) continue;
        // A folder under a nested rule with a dot in its name is treated as one unit of nested
        // code and not entered. Every other folder is entered even if its rule omits it, since
        // omission is decided for each file.
        if (rule != nullptr && rule->nested && name.find('.') != std::string::npos) {
          problem = judge(path, relative, false, true);
        } else {
          problem = walk(path, relative + "/");
        }
      } else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
        bool link = S_ISLNK(info.st_mode);
        // This comes before the rules are consulted, so such a link is refused even where a rule
        // would omit the name.
        if (link && strcasecmp(name.c_str(), ".DS_Store") == 0) return ".DS_Store link";
        const JudgeRule* rule = decide(relative, excluded);
        if (!excluded && rule != nullptr && !rule->omitted) {
          problem = judge(path, relative, link, false);
        }
      }
      if (!problem.empty()) return problem;
    }
    return {};
  }

  // A sealed entry is either bare hash data or a dictionary. With a requirement present the
  // symlink value is not examined, because judge stops at the requirement first. `optional`
  // changes only for dictionaries that carry the flag.
  static bool entryShape(plist_t value, bool& optional) {
    if (isType(value, PLIST_DATA)) return true;
    if (!isType(value, PLIST_DICT)) return false;
    plist_t requirement = plist_dict_get_item(value, "requirement");
    plist_t link = plist_dict_get_item(value, "symlink");
    if (requirement != nullptr && !isType(requirement, PLIST_STRING)) return false;
    if (requirement == nullptr && link != nullptr && !isType(link, PLIST_STRING)) return false;
    return flagOf(value, "optional", optional);
  }

  // Compares one item on disk with its sealed entry and returns the first difference as text. The
  // checks run from the shape of the entry to its kind and then its content, so the kind of entry
  // decides which message appears. A folder never passes: each path it can take ends in a problem.
  std::string judge(const std::string& path, const std::string& relative, bool link,
                    bool folder) {
    plist_t value = plist_dict_get_item(files_, relative.c_str());
    // Version 1 seals do not record symbolic links, so an unsealed link passes there; any other
    // unsealed item is a problem.
    if (value == nullptr) return version_ == 1 && link ? "" : "unsealed: " + relative;
    met_.insert(relative);
    bool optional = false;
    if (!entryShape(value, optional)) return "malformed entry: " + relative;
    if (isType(value, PLIST_DICT) && plist_dict_get_item(value, "requirement") != nullptr) {
      return "nested code: " + relative;
    }
    if (folder) return "sealed file is a folder: " + relative;
    if (isType(value, PLIST_DICT) && plist_dict_get_item(value, "symlink") != nullptr) {
      if (!link) return "sealed link is not a link: " + relative;
      char target[4096];
      ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      std::string sealed = textOf(plist_dict_get_item(value, "symlink"));
      // readlink does not terminate its result, so the string is built from the returned length,
      // after a negative length has been ruled out.
      if (length < 0 || std::string(target, static_cast<std::size_t>(length)) != sealed) {
        return "link changed: " + relative;
      }
      return {};
    }
    std::vector<std::vector<std::uint8_t>> expected;
    // Collects one expected hash per CodeDirectory hash type before the file is read, so
    // `expected` runs parallel to hashTypes_. Type 1 looks up "hash" and type 2 "hash2", falling
    // back to "hash"; bare data serves for every type.
    for (std::uint8_t type : hashTypes_) {
      plist_t hash = value;
      if (isType(value, PLIST_DICT)) {
        std::string name = type == 1 ? "hash" : "hash" + std::to_string(type);
        hash = plist_dict_get_item(value, name.c_str());
        if (hash == nullptr) hash = plist_dict_get_item(value, "hash");
      }
      if (!isType(hash, PLIST_DATA)) return "malformed entry: " + relative;
      expected.push_back(dataOf(hash));
    }
    if (link) return "sealed file is a link: " + relative;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return optional ? "" : "missing: " + relative;
    }
    auto bytes = fileBytes(path);
    if (!bytes) return "unreadable: " + relative;
    for (std::size_t i = 0; i < hashTypes_.size(); ++i) {
      auto actual = hashOf(hashTypes_[i], *bytes);
      // The size test comes first because std::equal would otherwise read past a stored hash that
      // is shorter than the computed one.
      if (expected[i].size() < actual.size() ||
          !std::equal(actual.begin(), actual.end(), expected[i].begin())) {
        return "content changed: " + relative;
      }
    }
    return {};
  }

  std::string contents_;
  std::string executable_;
  // Borrowed from the plist tree that judgeBundle owns; it must stay alive for the whole run.
  plist_t files_;
  int version_;
  std::vector<JudgeRule> rules_;
  std::vector<std::uint8_t> hashTypes_;
  std::set<std::string> met_;
};

}  // namespace

// Establishes trust from the outside in: the executable's directory vouches for Info.plist and the
// seal, and the seal vouches for the other files. It looks only at the first slice and does not
// check page hashes or the CMS signature, which judge does for the executable.
Judgement judgeBundle(const std::string& contents, const std::string& executableName,
                      std::span<const std::uint8_t> executable) {
  Layout layout = readLayout(executable);
  if (!layout.sound || layout.slices.empty() || layout.slices[0].codeDirectories.empty() ||
      !layout.slices[0].codeDirectories[0].sane) {
    return {Verdict::kInvalid, "executable"};
  }
  const auto& cd = layout.slices[0].codeDirectories[0];
  auto slot = [&](std::uint32_t n) {
    // Special slots count downwards from hashOffset. With hashOffset 200 and 32-byte hashes, slot
    // 1 starts at 168 and slot 3 at 104.
    std::size_t at = cd.bytes.begin + cd.hashOffset - std::size_t{n} * cd.hashSize;
    return std::vector<std::uint8_t>(executable.begin() + at,
                                     executable.begin() + at + cd.hashSize);
  };
  auto info = fileBytes(contents + "/Info.plist");
  // The slot count is tested first, so that slots 1 and 3 are known to exist before either is
  // read.
  if (cd.nSpecialSlots < 3 || !info || hashOf(cd.hashType, *info) != slot(1)) {
    return {Verdict::kInvalid, "Info.plist"};
  }
  auto seal = fileBytes(contents + "/_CodeSignature/CodeResources");
  // The hash covers the seal exactly as stored on disk; sealText changes only the copy passed to
  // the parser.
  if (!seal || hashOf(cd.hashType, *seal) != slot(3)) return {Verdict::kInvalid, "CodeResources"};
  PlistOwner owner;
  auto text = sealText(*seal);
  plist_from_memory(reinterpret_cast<const char*>(text.data()),
                    static_cast<std::uint32_t>(text.size()), &owner.root);
  plist_t root = owner.root;
  if (!isType(root, PLIST_DICT)) return {Verdict::kInvalid, "seal not a dictionary"};
  plist_t rules = plist_dict_get_item(root, "rules");
  plist_t files = plist_dict_get_item(root, "files");
  // The version 1 sections must be present even when the version 2 sections below replace them.
  if (!isType(rules, PLIST_DICT) || !isType(files, PLIST_DICT)) {
    return {Verdict::kInvalid, "no version 1 sections"};
  }
  int version = 1;
  if (plist_dict_get_item(root, "files2") != nullptr) {
    version = 2;
    rules = plist_dict_get_item(root, "rules2");
    files = plist_dict_get_item(root, "files2");
    if (!isType(rules, PLIST_DICT) || !isType(files, PLIST_DICT)) {
      return {Verdict::kInvalid, "files2 without rules2"};
    }
  }
  auto parsed = rulesOf(rules);
  if (!parsed) return {Verdict::kInvalid, "rules unusable"};
  std::vector<std::uint8_t> hashTypes;
  for (const auto& directory : layout.slices[0].codeDirectories) {
    // Keeps each hash type once, so a file is not hashed twice when directories share an
    // algorithm.
    if (std::find(hashTypes.begin(), hashTypes.end(), directory.hashType) == hashTypes.end()) {
      hashTypes.push_back(directory.hashType);
    }
  }
  std::string problem = BundleJudge(contents, "MacOS/" + executableName, files, version,
                                    std::move(*parsed), std::move(hashTypes))
                            .run();
  if (!problem.empty()) return {Verdict::kInvalid, problem};
  return {Verdict::kValid, {}};
}

// Anything without the fat magic is taken as one slice spanning the file, and readSlice then
// checks its header. The result is all or nothing: one bad slice makes the layout unsound.
Layout readLayout(std::span<const std::uint8_t> file) {
  Reader r{file};
  Layout layout;
  auto magic = r.be32(0);
  if (!magic) return unsound("too short");
  if (*magic == 0xcafebabe) {
    layout.fat = true;
    auto problem = readFat(r, layout);
    if (problem) return unsound(*problem);
  } else {
    layout.slices.push_back({});
    layout.slices.back().bytes = {0, file.size()};
  }
  for (auto& slice : layout.slices) {
    auto problem = readSlice(r, slice);
    if (problem) return unsound(*problem);
  }
  layout.sound = true;
  return layout;
}

// Recomputes slots in place so that a mutated file gets past the hash checks. The layout must
// describe this same buffer, and neither sizes nor offsets are changed. New slot values change the
// primary directory, so an existing CMS signature no longer matches until it is made again.
void rehashCodeDirectories(std::vector<std::uint8_t>& file, const Layout& layout) {
  // Alternate CodeDirectories first: none binds another, and the primary is
  // what the signature covers, so its order does not matter; only each
  // directory's own slots are written.
  for (const auto& slice : layout.slices) {
    for (const auto& cd : slice.codeDirectories) {
      if (!cd.sane) continue;
      std::size_t slots = cd.bytes.begin + cd.hashOffset;
      for (std::uint32_t page = 0; page < cd.nCodeSlots; ++page) {
        // In a sane directory codeLimit stops before the signature data, so writing slots does not
        // alter the pages being hashed.
        std::size_t begin = slice.bytes.begin + std::size_t{page} * 4096;
        std::size_t end = std::min<std::size_t>(begin + 4096, slice.bytes.begin + cd.codeLimit);
        auto hash = hashOf(cd.hashType, Bytes(file).subspan(begin, end - begin));
        std::copy(hash.begin(), hash.end(), file.begin() + slots + std::size_t{page} * cd.hashSize);
      }
      for (std::uint32_t n = 1; n <= cd.nSpecialSlots; ++n) {
        const JudgedBlob* blob = blobAt(slice, n);
        // A slot without a blob keeps its old value; in a bundle this preserves the hashes of
        // Info.plist and the seal.
        if (blob == nullptr) continue;
        auto hash = hashOf(cd.hashType, Bytes(file).subspan(blob->bytes.begin,
                                                            blob->bytes.end - blob->bytes.begin));
        std::copy(hash.begin(), hash.end(), file.begin() + slots - std::size_t{n} * cd.hashSize);
      }
    }
  }
}

// Returns invalid as soon as a modelled rule is broken, and valid only if every remaining
// difference from the seed is one this reader understands. `asSeed` carries that condition through
// all slices: once false it stays false, and the best possible result is undecided.
Judgement judge(std::span<const std::uint8_t> file, std::span<const std::uint8_t> seed,
                const std::vector<std::vector<std::uint8_t>>& resignedCms, bool inBundle) {
  Layout layout = readLayout(file);
  if (!layout.sound) return {Verdict::kInvalid, layout.why};
  Layout seedLayout = readLayout(seed);
  // Equal slice counts are needed before a seed slice is looked up by the same index.
  bool asSeed = seedLayout.sound && seedLayout.slices.size() == layout.slices.size();
  std::vector<Range> allowed;
  for (std::size_t i = 0; i < layout.slices.size(); ++i) {
    const JudgedSlice& slice = layout.slices[i];
    if (!slice.signedSlice) return {Verdict::kInvalid, "unsigned slice"};
    if (slice.codeDirectories.empty() || slice.codeDirectories.front().slot != 0) {
      return {Verdict::kInvalid, "no CodeDirectory"};
    }
    const JudgedBlob* signature = blobAt(slice, 0x10000);
    for (const auto& cd : slice.codeDirectories) {
      // Only fields as the seed has them are read with certainty; other
      // values may be refused by rules this reader does not model.
      bool seedFields = false;
      if (asSeed && cd.sane) {
        // Looks for a sane seed directory with the same slot whose fields have the same position
        // and bytes. A fuzzed directory may state other values that the platform would refuse for
        // reasons of its own.
        for (const auto& seedCd : seedLayout.slices[i].codeDirectories) {
          seedFields =
              seedFields ||
              (seedCd.slot == cd.slot && seedCd.sane && seedCd.fields.begin == cd.fields.begin &&
               seedCd.fields.end == cd.fields.end && equalRange(file, seed, cd.fields));
        }
      }
      if (!seedFields) {
        asSeed = false;
        // Without seed fields the hashes are not checked, so a mismatch here gives undecided, not
        // invalid. Signature checks still follow and can make the file invalid.
        continue;
      }
      auto problem = checkHashes(file, slice, cd, inBundle);
      if (!problem.empty()) return {Verdict::kInvalid, problem};
    }
    if (signature == nullptr) return {Verdict::kInvalid, "no CMS signature (ad hoc)"};
    CmsCheck cms = checkCms(file, *signature, slice.codeDirectories.front());
    if (cms == CmsCheck::kFailed) return {Verdict::kInvalid, "CMS signature"};
    if (cms == CmsCheck::kUnreadable) asSeed = false;
    Bytes received =
        file.subspan(signature->bytes.begin + 8, signature->bytes.end - signature->bytes.begin - 8);
    // A signature that verifies is not enough for a valid verdict, as its certificates are not
    // judged. The blob must equal the seed's or carry exactly one of the messages in resignedCms,
    // compared without the 8-byte header.
    bool cmsAsSigned =
        (asSeed && equalRange(file, seed, signature->bytes)) ||
        std::any_of(resignedCms.begin(), resignedCms.end(), [&](const auto& made) {
          return std::equal(received.begin(), received.end(), made.begin(), made.end());
        });
    if (!cmsAsSigned) asSeed = false;
    auto ranges = contentRanges(slice);
    allowed.insert(allowed.end(), ranges.begin(), ranges.end());
  }
  // The ranges are gathered over all slices first, because the comparison covers the whole file,
  // including the fat table and the gaps between slices, where no difference is allowed.
  if (!asSeed || !differsOnlyIn(file, seed, allowed)) {
    return {Verdict::kUndecided, "fields this reader does not model"};
  }
  return {Verdict::kValid, {}};
}

}  // namespace platform::security::testing
