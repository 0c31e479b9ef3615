#include "tests/support/fuzz-signed-structures/independent_judge.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace platform::security::testing {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads with the bounds checked against the whole file.
struct Reader {
  Bytes file;

  bool has(std::uint64_t at, std::uint64_t length) const {
    return at <= file.size() && length <= file.size() - at;
  }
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

Layout unsound(std::string why) {
  Layout layout;
  layout.why = std::move(why);
  return layout;
}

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
    case 2:
    case 3:
      return EVP_sha256();
    case 4:
      return EVP_sha384();
    default:
      return nullptr;
  }
}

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

std::vector<std::uint8_t> hashOf(std::uint8_t hashType, Bytes data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, digestFor(hashType), nullptr);
  out.resize(std::min<std::size_t>(length, sizeFor(hashType)));
  return out;
}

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
  std::uint64_t pages = cd.pageSizeLog2 == 12 ? (std::uint64_t{cd.codeLimit} + 4095) / 4096 : 0;
  cd.sane = cd.hashSize != 0 && cd.hashSize == sizeFor(cd.hashType) && cd.pageSizeLog2 == 12 &&
            *nSpecial < 64 && slots <= cd.hashOffset && cd.nCodeSlots == pages &&
            cd.hashOffset + std::uint64_t{cd.nCodeSlots} * cd.hashSize <= *length &&
            cd.codeLimit <= codeEnd && codeEnd <= slice.bytes.end - slice.bytes.begin;
  if (cd.sane) {
    cd.fields = {at, at + cd.hashOffset - static_cast<std::size_t>(slots)};
    cd.hashSlots = {cd.fields.end, at + cd.hashOffset + std::size_t{cd.nCodeSlots} * cd.hashSize};
  }
  return cd;
}

std::optional<std::string> readSuperBlob(const Reader& r, JudgedSlice& slice,
                                         std::uint64_t dataOffset, std::uint64_t dataSize) {
  std::size_t at = slice.bytes.begin + dataOffset;
  auto magic = r.be32(at);
  auto length = r.be32(at + 4);
  auto count = r.be32(at + 8);
  if (!magic || *magic != 0xfade0cc0) return "SuperBlob magic";
  if (!length || *length > dataSize || *length < 12) return "SuperBlob length";
  if (!count || *count > (*length - 12) / 8) return "SuperBlob count";
  slice.superBlob = {at, at + *length};
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::uint32_t slot = *r.be32(at + 12 + 8 * i);
    std::uint32_t offset = *r.be32(at + 16 + 8 * i);
    auto blobLength = r.be32(at + offset + 4);
    if (offset < 12 + 8 * std::uint64_t{*count} || offset > *length - 8 || !blobLength ||
        *blobLength < 8 || *blobLength > *length - offset) {
      return "SuperBlob index entry " + std::to_string(i);
    }
    for (const auto& other : slice.blobs) {
      if (other.slot == slot) return "SuperBlob slot repeated";
    }
    slice.blobs.push_back({slot, {at + offset, at + offset + *blobLength}});
  }
  return std::nullopt;
}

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
  if (!signature) return std::nullopt;
  if (!linkEdit) return "code signature without __LINKEDIT";
  auto [offset, length] = *signature;
  auto [editOffset, editSize] = *linkEdit;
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
    if (blob.slot == 0 || (blob.slot >= 0x1000 && blob.slot <= 0x1004)) directories.push_back(blob);
  }
  std::sort(directories.begin(), directories.end(),
            [](const JudgedBlob& a, const JudgedBlob& b) { return a.slot < b.slot; });
  for (const auto& blob : directories) {
    if (r.be32(blob.bytes.begin) != 0xfade0c02u) return "CodeDirectory magic";
    slice.codeDirectories.push_back(readCodeDirectory(r, blob, slice, offset));
  }
  return std::nullopt;
}

std::optional<std::string> readFat(const Reader& r, Layout& layout) {
  auto count = r.be32(4);
  if (!count || *count == 0 || *count > 64) return "fat count";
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
    if (align > 31 || offset % (std::uint64_t{1} << align) != 0) return "fat slice misaligned";
    for (const auto& [o, s] : ranges) {
      if (offset < o + s && o < offset + size) return "fat slices overlap";
    }
    ranges.emplace_back(offset, size);
    JudgedSlice slice;
    slice.bytes = {static_cast<std::size_t>(offset), static_cast<std::size_t>(offset + size)};
    if (r.le32(offset) == 0xfeedfacfu &&
        (r.le32(offset + 4) != cpu || r.le32(offset + 8) != subtype)) {
      return "fat CPU differs from the slice";
    }
    layout.slices.push_back(slice);
  }
  return std::nullopt;
}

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
  std::size_t slots = cd.bytes.begin + cd.hashOffset;
  for (std::uint32_t page = 0; page < cd.nCodeSlots; ++page) {
    std::size_t begin = slice.bytes.begin + std::size_t{page} * 4096;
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
    if (inBundle && (n == 1 || n == 3)) continue;
    if (blob == nullptr) {
      if (!zero) return "special slot " + std::to_string(n) + " without its blob";
      continue;
    }
    auto expected =
        hashOf(cd.hashType, file.subspan(blob->bytes.begin, blob->bytes.end - blob->bytes.begin));
    if (!std::equal(expected.begin(), expected.end(), stored.begin())) {
      return "special slot " + std::to_string(n) + " hash";
    }
  }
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
  auto signers = childrenOf(members->back().content);
  if (!signers || signers->size() != 1) return std::nullopt;
  auto fields = childrenOf((*signers)[0].content);
  if (!fields || fields->size() < 4 || (*fields)[3].tag != 0xa0) return std::nullopt;
  return (*fields)[3].whole;
}

enum class CmsCheck { kVerified, kFailed, kUnreadable };

// The signature over the received signed attributes and their messageDigest
// over the slot-0 CodeDirectory; certificates are not judged. (OpenSSL's
// CMS_verify re-encodes the attributes in DER order, which the platform's
// signer does not keep, so it cannot be the judge here.)
CmsCheck checkCms(Bytes file, const JudgedBlob& signature, const JudgedCodeDirectory& primary) {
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
    auto digest =
        hashOf(2, file.subspan(primary.bytes.begin, primary.bytes.end - primary.bytes.begin));
    const auto* stated = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    bool digestHolds = stated != nullptr &&
                       static_cast<std::size_t>(ASN1_STRING_length(stated)) == digest.size() &&
                       std::equal(digest.begin(), digest.end(), ASN1_STRING_get0_data(stated));
    std::vector<std::uint8_t> signedBytes(attributes->begin(), attributes->end());
    signedBytes[0] = 0x31;
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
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
  ERR_clear_error();
  return result;
}

// What may differ from the seed in a file this reader calls valid.
std::vector<Range> contentRanges(const JudgedSlice& slice) {
  std::vector<Range> ranges;
  for (const auto& cd : slice.codeDirectories) {
    ranges.push_back({slice.commands.end, slice.bytes.begin + cd.codeLimit});
    ranges.push_back(cd.hashSlots);
  }
  for (const auto& blob : slice.blobs) {
    if (blob.slot == 0x10000 || (blob.slot >= 2 && blob.slot <= 11)) {
      ranges.push_back({blob.bytes.begin + 8, blob.bytes.end});
    }
  }
  ranges.push_back({slice.superBlob.end, slice.bytes.end});
  return ranges;
}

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

std::optional<std::vector<std::uint8_t>> fileBytes(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

// What `key` names below `contents`, every component by lstat.
struct Found {
  enum { kMissing, kFile, kLink, kOther, kBehindLink } kind = kMissing;
  std::string path;
};

Found find(const std::string& contents, const std::string& key) {
  std::string path = contents;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    path += "/" + key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {Found::kMissing, path};
    if (slash == std::string::npos) {
      if (S_ISLNK(info.st_mode)) return {Found::kLink, path};
      return {S_ISREG(info.st_mode) ? Found::kFile : Found::kOther, path};
    }
    if (S_ISLNK(info.st_mode)) return {Found::kBehindLink, path};
    if (!S_ISDIR(info.st_mode)) return {Found::kMissing, path};
    start = slash + 1;
  }
}

std::string judgeEntry(const std::string& contents, const std::string& key, plist_t entry) {
  if (key.empty() || key[0] == '/' || key.find("..") != std::string::npos) return "bad key " + key;
  if (plist_get_node_type(entry) != PLIST_DICT) return "entry not a dictionary: " + key;
  std::uint8_t optional = 0;
  if (plist_t flag = plist_dict_get_item(entry, "optional")) plist_get_bool_val(flag, &optional);
  Found found = find(contents, key);
  if (found.kind == Found::kMissing) return optional ? "" : "missing: " + key;
  if (found.kind == Found::kBehindLink) return "behind a link: " + key;
  if (plist_t link = plist_dict_get_item(entry, "symlink")) {
    char* text = nullptr;
    plist_get_string_val(link, &text);
    std::string sealed = text == nullptr ? "" : text;
    std::free(text);
    if (found.kind != Found::kLink) return "sealed link is not a link: " + key;
    char target[4096];
    ssize_t length = ::readlink(found.path.c_str(), target, sizeof target);
    if (length < 0 || std::string(target, static_cast<std::size_t>(length)) != sealed) {
      return "link changed: " + key;
    }
    return "";
  }
  plist_t hash = plist_dict_get_item(entry, "hash2");
  if (hash == nullptr || found.kind != Found::kFile) return "not the sealed file: " + key;
  auto bytes = fileBytes(found.path);
  char* expected = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(hash, &expected, &length);
  auto actual = hashOf(2, *bytes);
  bool same = length == actual.size() && std::memcmp(expected, actual.data(), length) == 0;
  std::free(expected);
  return same ? "" : "content changed: " + key;
}

std::string walkUnsealed(const std::string& folder, const std::string& prefix, plist_t files,
                         const std::string& executable) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return "cannot list " + folder;
  std::string problem;
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = prefix + name;
    struct stat info {};
    if (::lstat((folder + "/" + name).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (relative == "_CodeSignature") continue;
      problem = walkUnsealed(folder + "/" + name, relative + "/", files, executable);
    } else if (relative != "Info.plist" && relative != "PkgInfo" && relative != executable &&
               plist_dict_get_item(files, relative.c_str()) == nullptr) {
      problem = "unsealed: " + relative;
    }
    if (!problem.empty()) break;
  }
  ::closedir(directory);
  return problem;
}

}  // namespace

Judgement judgeBundle(const std::string& contents, const std::string& executableName,
                      std::span<const std::uint8_t> executable) {
  Layout layout = readLayout(executable);
  if (!layout.sound || layout.slices.empty() || layout.slices[0].codeDirectories.empty() ||
      !layout.slices[0].codeDirectories[0].sane) {
    return {Verdict::kInvalid, "executable"};
  }
  const auto& cd = layout.slices[0].codeDirectories[0];
  auto slot = [&](std::uint32_t n) {
    std::size_t at = cd.bytes.begin + cd.hashOffset - std::size_t{n} * cd.hashSize;
    return std::vector<std::uint8_t>(executable.begin() + at,
                                     executable.begin() + at + cd.hashSize);
  };
  auto info = fileBytes(contents + "/Info.plist");
  if (cd.nSpecialSlots < 3 || !info || hashOf(cd.hashType, *info) != slot(1)) {
    return {Verdict::kInvalid, "Info.plist"};
  }
  auto seal = fileBytes(contents + "/_CodeSignature/CodeResources");
  if (!seal || hashOf(cd.hashType, *seal) != slot(3)) return {Verdict::kInvalid, "CodeResources"};
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(seal->data()),
                 static_cast<std::uint32_t>(seal->size()), &root);
  plist_t files = root == nullptr ? nullptr : plist_dict_get_item(root, "files2");
  std::string problem = files == nullptr ? "no files2" : "";
  plist_dict_iter iterator = nullptr;
  if (files != nullptr) plist_dict_new_iter(files, &iterator);
  while (files != nullptr && problem.empty()) {
    char* key = nullptr;
    plist_t entry = nullptr;
    plist_dict_next_item(files, iterator, &key, &entry);
    if (key == nullptr) break;
    problem = judgeEntry(contents, key, entry);
    std::free(key);
  }
  std::free(iterator);
  if (problem.empty()) problem = walkUnsealed(contents, "", files, "MacOS/" + executableName);
  plist_free(root);
  if (!problem.empty()) return {Verdict::kInvalid, problem};
  return {Verdict::kValid, {}};
}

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

void rehashCodeDirectories(std::vector<std::uint8_t>& file, const Layout& layout) {
  // Alternate CodeDirectories first: none binds another, and the primary is
  // what the signature covers, so its order does not matter; only each
  // directory's own slots are written.
  for (const auto& slice : layout.slices) {
    for (const auto& cd : slice.codeDirectories) {
      if (!cd.sane) continue;
      std::size_t slots = cd.bytes.begin + cd.hashOffset;
      for (std::uint32_t page = 0; page < cd.nCodeSlots; ++page) {
        std::size_t begin = slice.bytes.begin + std::size_t{page} * 4096;
        std::size_t end = std::min<std::size_t>(begin + 4096, slice.bytes.begin + cd.codeLimit);
        auto hash = hashOf(cd.hashType, Bytes(file).subspan(begin, end - begin));
        std::copy(hash.begin(), hash.end(), file.begin() + slots + std::size_t{page} * cd.hashSize);
      }
      for (std::uint32_t n = 1; n <= cd.nSpecialSlots; ++n) {
        const JudgedBlob* blob = blobAt(slice, n);
        if (blob == nullptr) continue;
        auto hash = hashOf(cd.hashType, Bytes(file).subspan(blob->bytes.begin,
                                                            blob->bytes.end - blob->bytes.begin));
        std::copy(hash.begin(), hash.end(), file.begin() + slots - std::size_t{n} * cd.hashSize);
      }
    }
  }
}

Judgement judge(std::span<const std::uint8_t> file, std::span<const std::uint8_t> seed,
                const std::vector<std::vector<std::uint8_t>>& resignedCms, bool inBundle) {
  Layout layout = readLayout(file);
  if (!layout.sound) return {Verdict::kInvalid, layout.why};
  Layout seedLayout = readLayout(seed);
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
        for (const auto& seedCd : seedLayout.slices[i].codeDirectories) {
          seedFields =
              seedFields ||
              (seedCd.slot == cd.slot && seedCd.sane && seedCd.fields.begin == cd.fields.begin &&
               seedCd.fields.end == cd.fields.end && equalRange(file, seed, cd.fields));
        }
      }
      if (!seedFields) {
        asSeed = false;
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
    bool cmsAsSigned =
        (asSeed && equalRange(file, seed, signature->bytes)) ||
        std::any_of(resignedCms.begin(), resignedCms.end(), [&](const auto& made) {
          return std::equal(received.begin(), received.end(), made.begin(), made.end());
        });
    if (!cmsAsSigned) asSeed = false;
    auto ranges = contentRanges(slice);
    allowed.insert(allowed.end(), ranges.begin(), ranges.end());
  }
  if (!asSeed || !differsOnlyIn(file, seed, allowed)) {
    return {Verdict::kUndecided, "fields this reader does not model"};
  }
  return {Verdict::kValid, {}};
}

}  // namespace platform::security::testing
