// Structure-aware differential fuzzer. Seeds are signed in process by the
// test signer; each input picks a seed, a structure of it (fat header,
// Mach-O header, load commands, SuperBlob index, CodeDirectory fields, hash
// slots, CMS, code pages, a bound blob's payload, the file's end), a few
// edits inside that structure, and whether to re-hash and re-sign with the
// test PKI afterwards. The verifier's verdict must equal the independent
// judge's wherever the judge is decisive; valid slices must satisfy their
// designated requirement and never "anchor apple generic" under a root that
// is not Apple's. Input: [seed][structure][flags][edits: kind, offset, value]...

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <span>
#include <vector>

#include "platform/security/verifier/apple_anchors.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/slice_requirements.h"
#include "platform/security/verifier/verify.h"
#include "platform/security/verifier/testing/base64_text.h"
#include "tests/support/fuzz-signed-structures/independent_judge.h"
#include "tests/support/test-signer/signer/bundle.h"
#include "tests/support/test-signer/signer/cms_signature.h"
#include "tests/support/test-signer/signer/pki.h"
#include "tests/support/test-signer/signer/test_signer.h"

namespace {

using namespace platform::security;
using testing::Judgement;
using testing::Layout;
using testing::Range;
using testing::Verdict;
using Bytes = std::vector<std::uint8_t>;
using platform::security::testing::base64;

struct Seed {
  Bytes bytes;
  Layout layout;
  std::vector<test_signer::X509Ptr> certificates;  // as the seed's CMS embeds them
};

struct Campaign {
  std::vector<Seed> seeds;
  test_signer::Identity signer;
  VerifyOptions appleTrust;    // the test root pinned as Apple's, as a test build does
  VerifyOptions foreignTrust;  // the test root trusted, but not as Apple's
  VerifyOptions strictTrust;   // appleTrust with the strict structural rules
  RequirementExpression appleGeneric;
  // Figures printed at exit.
  unsigned long inputs = 0, decisive = 0, judgedValid = 0, judgedInvalid = 0, reachedCms = 0,
                reachedRequirement = 0, resigned = 0, refusedOnlyWhenStrict = 0,
                sealsMutated = 0, mutatedSealsValid = 0;
};

// The scratch folder of the bundle inputs, once made; never destroyed, so
// that the exit handler and disagree() can still remove it.
const std::filesystem::path* scratchFolder = nullptr;

void removeScratchFolder() {
  std::error_code ignored;
  if (scratchFolder != nullptr) std::filesystem::remove_all(*scratchFolder, ignored);
}

// The input that led here is what libFuzzer keeps; the scratch folder goes.
[[noreturn]] void disagree(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_signed_structures: %s: %s\n", what, detail.c_str());
  removeScratchFolder();
  std::abort();
}

test_signer::MachOOptions seedOptions(int which) {
  using test_signer::HashType;
  test_signer::MachOOptions options;
  auto& sign = options.slices[0].sign;
  switch (which) {
    case 0:
      break;
    case 1:
      options.slices[0].cpu = test_signer::Cpu::kArm64;
      sign.hashTypes = {HashType::kSha1, HashType::kSha256};
      sign.entitlementsXml = test_signer::bytesOf(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>com.apple.security.cs.allow-jit</key><true/></dict></plist>\n");
      break;
    case 2:
      options.slices.push_back(options.slices[0]);
      options.slices[1].cpu = test_signer::Cpu::kArm64;
      break;
    case 3:
      sign.launchConstraints = {{8, {0x30, 0x03, 0x02, 0x01, 0x01}}};
      sign.hashTypes = {HashType::kSha256, HashType::kSha384};
      break;
    default:
      sign.kind = test_signer::SignatureKind::kAdhoc;
      break;
  }
  return options;
}

std::vector<test_signer::X509Ptr> certificatesOf(const Seed& seed) {
  std::vector<test_signer::X509Ptr> out;
  for (const auto& slice : seed.layout.slices) {
    for (const auto& blob : slice.blobs) {
      if (blob.slot != 0x10000) continue;
      const unsigned char* cursor = seed.bytes.data() + blob.bytes.begin + 8;
      CMS_ContentInfo* cms = d2i_CMS_ContentInfo(
          nullptr, &cursor, static_cast<long>(blob.bytes.end - blob.bytes.begin - 8));
      if (cms == nullptr) continue;
      STACK_OF(X509)* stack = CMS_get1_certs(cms);
      for (int i = 0; i < sk_X509_num(stack); ++i) {
        X509* certificate = sk_X509_value(stack, i);
        X509_up_ref(certificate);
        out.emplace_back(certificate);
      }
      sk_X509_pop_free(stack, X509_free);
      CMS_ContentInfo_free(cms);
      return out;
    }
  }
  return out;
}

Campaign& campaign();

void report() {
  const Campaign& c = campaign();
  std::fprintf(stderr,
               "fuzz_signed_structures: %lu inputs, %lu decisive (%lu valid, %lu invalid), %lu "
               "re-signed, %lu reached the CMS checks, %lu reached the requirement checks, %lu "
               "valid but refused under strict rules, %lu bundles re-sealed with a mutated seal "
               "(%lu of them valid)\n",
               c.inputs, c.decisive, c.judgedValid, c.judgedInvalid, c.resigned, c.reachedCms,
               c.reachedRequirement, c.refusedOnlyWhenStrict, c.sealsMutated, c.mutatedSealsValid);
}

Campaign makeCampaign() {
  Campaign c;
  std::string pki = test_signer::defaultPkiDirectory();
  auto signer = test_signer::loadIdentity(pki, test_signer::kDefaultLeaf);
  auto root = test_signer::loadCertificate(pki, "test-root");
  if (!signer || !root) disagree("set-up", signer.error + root.error);
  c.signer = std::move(*signer.value);
  Sha256Fingerprint rootPrint{};
  Bytes der = test_signer::derOf(**root.value);
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), rootPrint.data(), &length, EVP_sha256(), nullptr);
  for (VerifyOptions* options : {&c.appleTrust, &c.foreignTrust}) {
    options->trust.useSystemTrustStore = false;
    options->verificationTime = test_signer::kDefaultSigningTime + 60;
  }
  c.appleTrust.trust.appleAnchorFingerprints = {rootPrint};
  c.strictTrust = c.appleTrust;
  c.strictTrust.strictValidation = true;
  c.foreignTrust.trust.extraAnchorFingerprints = {rootPrint};
  auto generic = parseRequirement("anchor apple generic");
  if (!generic.expression) disagree("set-up", "anchor apple generic does not parse");
  c.appleGeneric = *generic.expression;
  for (int which = 0; which < 5; ++which) {
    auto built = test_signer::buildMachO(seedOptions(which));
    if (!built) disagree("seed", built.error);
    Seed seed;
    seed.bytes = std::move(built.value->bytes);
    seed.layout = testing::readLayout(seed.bytes);
    if (!seed.layout.sound) disagree("seed layout", seed.layout.why);
    seed.certificates = certificatesOf(seed);
    c.seeds.push_back(std::move(seed));
  }
  std::atexit(report);
  return c;
}

Campaign& campaign() {
  static Campaign c = makeCampaign();
  return c;
}

// Reads the fuzzer's bytes after the header, zeros when they run out.
struct Cursor {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool more() const { return at < size; }
  std::uint8_t u8() { return at < size ? data[at++] : 0; }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | u8();
    return value;
  }
};

// Structures 0 to 9 are byte ranges of the Mach-O file; 10 is the bundle
// around it.
constexpr std::uint8_t kStructures = 11;
constexpr std::uint8_t kBundleStructure = 10;

// The byte ranges of one structure of the seed.
std::vector<Range> structureRanges(const Seed& seed, std::uint8_t structure) {
  std::vector<Range> out;
  const Layout& layout = seed.layout;
  for (const auto& slice : layout.slices) {
    std::size_t base = slice.bytes.begin;
    switch (structure % kStructures) {
      case 0:
        if (layout.fat) out.push_back(layout.fatTable);
        break;
      case 1:
        out.push_back({base, base + 32});
        break;
      case 2:
        out.push_back(slice.commands);
        break;
      case 3: {
        std::size_t index = slice.superBlob.begin + 12 + 8 * slice.blobs.size();
        out.push_back({slice.superBlob.begin, index});
        break;
      }
      case 4:
        for (const auto& cd : slice.codeDirectories) out.push_back(cd.fields);
        break;
      case 5:
        for (const auto& cd : slice.codeDirectories) out.push_back(cd.hashSlots);
        break;
      case 6:
      case 8:
        for (const auto& blob : slice.blobs) {
          bool cms = blob.slot == 0x10000;
          bool payload = blob.slot >= 2 && blob.slot <= 11;
          if ((structure % kStructures == 6) ? cms : payload) {
            out.push_back({blob.bytes.begin + 8, blob.bytes.end});
          }
        }
        break;
      case 7:
        out.push_back({slice.commands.end, base + slice.codeDirectories.front().codeLimit});
        break;
      default:
        out.push_back({slice.superBlob.end, slice.bytes.end});
        break;
    }
  }
  return out;
}

constexpr std::uint32_t kInteresting[] = {
    0, 1, 8, 0x7f, 0x80, 0xff, 0x1000, 0x4000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};

void editOnce(Bytes& bytes, const std::vector<Range>& ranges, Cursor& in) {
  std::uint8_t kind = in.u8();
  const Range& range = ranges[in.u8() % ranges.size()];
  if (range.end <= range.begin || range.end > bytes.size()) return;
  std::size_t at = range.begin + in.u32() % (range.end - range.begin);
  std::uint32_t value = in.u32();
  auto put = [&](std::uint32_t word, bool bigEndian) {
    for (int i = 0; i < 4 && at + i < bytes.size(); ++i) {
      int shift = bigEndian ? 24 - 8 * i : 8 * i;
      bytes[at + i] = static_cast<std::uint8_t>(word >> shift);
    }
  };
  switch (kind % 7) {
    case 0:
      bytes[at] = static_cast<std::uint8_t>(value);
      break;
    case 1:
      bytes[at] ^= static_cast<std::uint8_t>(1u << (value % 8));
      break;
    case 2:
      put(kInteresting[value % std::size(kInteresting)], true);
      break;
    case 3:
      put(kInteresting[value % std::size(kInteresting)], false);
      break;
    case 4:  // a small step on a big-endian word, the most common field here
      put(((std::uint32_t{bytes[at]} << 24) | (at + 3 < bytes.size() ? bytes[at + 3] : 0u)) +
              (value % 17) - 8,
          true);
      break;
    case 5:
      bytes.resize(at);  // cut the file here
      break;
    default:
      bytes.insert(bytes.end(), value % 64 + 1, static_cast<std::uint8_t>(value >> 8));
      break;
  }
}

// A new CMS over the slice's CodeDirectories as they now are, written in
// place of the old one when it has the same size (it does unless the
// directories' count or types changed). Returns the CMS when written.
std::optional<Bytes> resign(Bytes& bytes, const testing::JudgedSlice& slice, const Seed& seed,
                            const Campaign& c) {
  const testing::JudgedBlob* signature = nullptr;
  for (const auto& blob : slice.blobs) {
    if (blob.slot == 0x10000) signature = &blob;
  }
  if (signature == nullptr || slice.codeDirectories.empty() ||
      slice.codeDirectories.front().slot != 0) {
    return std::nullopt;
  }
  test_signer::CmsRequest request;
  request.signer = &c.signer;
  for (const auto& certificate : seed.certificates)
    request.certificates.push_back(certificate.get());
  request.signingTime = test_signer::kDefaultSigningTime;
  for (const auto& cd : slice.codeDirectories) {
    if (cd.bytes.end <= cd.bytes.begin || cd.hashType < 1 || cd.hashType > 4) return std::nullopt;
    request.agility.push_back(
        {static_cast<test_signer::HashType>(cd.hashType),
         Bytes(bytes.begin() + cd.bytes.begin, bytes.begin() + cd.bytes.end)});
  }
  request.content = request.agility.front().bytes;
  auto made = test_signer::buildCmsSignature(request);
  if (!made || made.value->size() != signature->bytes.end - signature->bytes.begin - 8) {
    return std::nullopt;
  }
  std::copy(made.value->begin(), made.value->end(), bytes.begin() + signature->bytes.begin + 8);
  return made.value;
}

namespace fs = std::filesystem;

constexpr const char* kEntryNames[] = {
    "Resources/evil.dylib",
    "Resources/sub/evil.dylib",
    "Resources/strings.txt",
    "MacOS/helper",
    "PkgInfo",
    "_CodeSignature/payload",
    "top-level",
    "Resources/a.lproj/x",
};
constexpr const char* kLinkTargets[] = {
    "strings.txt",
    "../MacOS/vesk",
    "../_CodeSignature/CodeResources",
    "../Info.plist",
    "../_CodeSignature/payload",
    "/etc/passwd",
    "missing",
    "evil.dylib",
};

// Where this process keeps the sealed bundle and the copy it changes.
struct BundleRoom {
  fs::path root;
  fs::path pristine() const { return root / "pristine" / "Vesk.bundle"; }
  fs::path work() const { return root / "work" / "Vesk.bundle"; }
};

const BundleRoom& bundleRoom() {
  static const BundleRoom* room = [] {
    char pattern[] = "/tmp/fuzz-signed-bundle-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) disagree("set-up", "no scratch folder");
    auto* made = new BundleRoom{pattern};
    scratchFolder = &made->root;
    std::atexit(removeScratchFolder);
    auto written = test_signer::writeBundle(made->pristine().string(), {});
    if (!written) disagree("bundle seed", written.error);
    return made;
  }();
  return *room;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void editBundle(const fs::path& contents, Cursor& in) {
  std::error_code ignored;
  std::uint8_t kind = in.u8();
  fs::path entry = contents / kEntryNames[in.u8() % std::size(kEntryNames)];
  const char* target = kLinkTargets[in.u8() % std::size(kLinkTargets)];
  fs::path sealed = contents / "Resources" / "strings.txt";
  switch (kind % 8) {
    case 0:
      if (!fs::exists(fs::symlink_status(entry))) writeText(entry, "added\n");
      break;
    case 1:
      fs::create_directories(entry.parent_path(), ignored);
      fs::create_symlink(target, entry, ignored);
      break;
    case 2:
      fs::remove(sealed, ignored);
      fs::create_symlink(target, sealed, ignored);
      break;
    case 3:
      std::ofstream(sealed, std::ios::app | std::ios::binary) << "!";
      break;
    case 4:
      fs::remove(sealed, ignored);
      break;
    case 5:
      fs::rename(contents / "Resources", contents.parent_path().parent_path() / "copy", ignored);
      fs::create_symlink("../../copy", contents / "Resources", ignored);
      break;
    case 6:
      fs::create_directories(entry.parent_path(), ignored);
      ::mkfifo(entry.c_str(), 0600);
      break;
    default:
      fs::remove(sealed, ignored);
      fs::create_directories(sealed, ignored);
      break;
  }
}

Bytes digestBytes(const EVP_MD* md, const Bytes& bytes) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr);
  digest.resize(length);
  return digest;
}

// A rule weight as signers (and their mistakes) write it.
std::string weightText(std::uint8_t choice, int weight) {
  switch (choice % 6) {
    case 0:
      return "<key>weight</key><real>" + std::to_string(weight) + "</real>";
    case 1:
      return "<key>weight</key><integer>" + std::to_string(weight) + "</integer>";
    case 2:
      return "<key>weight</key><integer>-" + std::to_string(weight) + "</integer>";
    case 3:
      return "<key>weight</key><real>" + std::to_string(weight) + ".5</real>";
    case 4:
      return "<key>weight</key><string>" + std::to_string(weight) + "</string>";
    default:
      return "";
  }
}

// One rule's value: true, false, a dictionary with a flag and a weight, or
// something that is neither.
std::string ruleValue(Cursor& in, const char* flag, int weight) {
  std::uint8_t form = in.u8();
  switch (form % 8) {
    case 0:
      return "<true/>";
    case 1:
      return "<false/>";
    case 2:
      return "<string>omit</string>";
    case 3:
      return std::string("<dict><key>") + (flag ? flag : "omit") + "</key><string>yes</string></dict>";
    default:
      return std::string("<dict>") + (flag ? std::string("<key>") + flag + "</key><true/>" : "") +
             weightText(in.u8(), weight) + "</dict>";
  }
}

// One sealed file's entry: both hashes, the bare old form, a trailing byte,
// SHA-1 alone, a wrong SHA-1, optional as a boolean or not.
std::string sealEntry(Cursor& in, const test_signer::BundleResource& resource) {
  Bytes sha1 = digestBytes(EVP_sha1(), resource.content);
  Bytes sha256 = digestBytes(EVP_sha256(), resource.content);
  std::string key = "<key>" + resource.path + "</key>";
  std::uint8_t form = in.u8();
  std::string optional = (form & 0x10)   ? "<key>optional</key><true/>"
                         : (form & 0x20) ? "<key>optional</key><string>yes</string>"
                                         : "";
  switch (form % 6) {
    case 0:
      return key + "<data>" + base64(sha256) + "</data>";
    case 1: {
      Bytes longer = sha256;
      longer.push_back(form);
      return key + "<dict><key>hash2</key><data>" + base64(longer) + "</data>" + optional + "</dict>";
    }
    case 2:
      return key + "<dict><key>hash</key><data>" + base64(sha1) + "</data>" + optional + "</dict>";
    case 3:
      return key + "<dict><key>hash</key><data>" + base64(digestBytes(EVP_sha1(), {form})) +
             "</data><key>hash2</key><data>" + base64(sha256) + "</data>" + optional + "</dict>";
    default:
      return key + "<dict><key>hash</key><data>" + base64(sha1) + "</data><key>hash2</key><data>" +
             base64(sha256) + "</data>" + optional + "</dict>";
  }
}

// The form a seal is written in: XML, XML after a UTF-8 byte order mark,
// UTF-16 of either order with its mark, or binary.
Bytes encodedSeal(const std::string& xml, std::uint8_t form) {
  Bytes out;
  switch (form % 5) {
    case 1:
      out = {0xEF, 0xBB, 0xBF};
      out.insert(out.end(), xml.begin(), xml.end());
      return out;
    case 2:
    case 3: {
      bool big = form % 5 == 3;
      out = big ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
      for (char c : xml) {
        auto unit = static_cast<std::uint8_t>(c);
        if (big) out.push_back(0);
        out.push_back(unit);
        if (!big) out.push_back(0);
      }
      return out;
    }
    case 4: {
      plist_t root = nullptr;
      plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
      char* binary = nullptr;
      std::uint32_t length = 0;
      if (root != nullptr) plist_to_bin(root, &binary, &length);
      out.assign(binary, binary + length);
      std::free(binary);
      plist_free(root);
      if (!out.empty()) return out;
      break;
    }
    default:
      break;
  }
  return Bytes(xml.begin(), xml.end());
}

// A seal of the signer's shape whose rules, weights, value types, entry
// forms, sections and encoding the input chooses.
Bytes mutatedSeal(Cursor& in, const std::vector<test_signer::BundleResource>& resources) {
  std::uint8_t shape = in.u8();
  std::string rules2;
  if (!(shape & 0x01)) rules2 += "<key>^.*</key>" + ruleValue(in, nullptr, 1);
  if (!(shape & 0x02)) rules2 += "<key>^Info\\.plist$</key>" + ruleValue(in, "omit", 20);
  rules2 += "<key>^Resources/</key>" + ruleValue(in, nullptr, 20);
  rules2 += "<key>^Resources/e</key>" + ruleValue(in, "omit", 30);
  rules2 += "<key>^Resources/[a-z]\\.lproj$</key>" + ruleValue(in, "nested", 40);
  if (shape & 0x04) rules2 += "<key>^Resources/(</key><true/>";
  std::string files2;
  for (const auto& resource : resources) files2 += sealEntry(in, resource);
  if (shape & 0x08) {
    files2 += "<key>../outside</key><dict><key>hash2</key><data>" +
              base64(Bytes(32, 1)) + "</data><key>optional</key><true/></dict>";
  }
  if (shape & 0x10) {
    files2 += "<key>Resources/evil.dylib</key><dict><key>hash2</key><data>" +
              base64(digestBytes(EVP_sha256(), test_signer::bytesOf("added\n"))) + "</data></dict>";
  }
  std::string sections;
  if (!(shape & 0x20)) sections += "<key>files</key><dict/><key>rules</key><dict/>";
  sections += "<key>files2</key><dict>" + files2 + "</dict>";
  if (shape & 0x40) {
    sections += "<key>rules2</key><array/>";
  } else {
    sections += "<key>rules2</key><dict>" + rules2 + "</dict>";
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                    sections + "</dict></plist>\n";
  return encodedSeal(xml, in.u8());
}

// A fresh copy of the sealed bundle, or with `reseal` one signed anew with
// an extra sealed resource (and with `sealMutated` a seal the input
// shapes), then the edits the input asks for.
fs::path mutatedBundle(Cursor& in, bool reseal, bool sealMutated, int edits) {
  const BundleRoom& room = bundleRoom();
  std::error_code ignored;
  fs::remove_all(room.work().parent_path(), ignored);
  fs::create_directories(room.work().parent_path());
  if (reseal) {
    test_signer::BundleOptions options;
    options.resources.push_back(
        {"Resources/extra.txt", test_signer::bytesOf(std::string(1 + in.u8() % 8, 'x')), false});
    if (sealMutated) options.codeResources = mutatedSeal(in, options.resources);
    auto written = test_signer::writeBundle(room.work().string(), options);
    if (!written) disagree("re-sealed bundle", written.error);
  } else {
    fs::copy(room.pristine(), room.work(), fs::copy_options::recursive, ignored);
  }
  for (int i = 0; i < edits && in.more(); ++i) editBundle(room.work() / "Contents", in);
  return room.work() / "Contents";
}

std::string describe(const Judgement& judgement, const SignatureReport& report) {
  return "judge: " + judgement.why +
         "; verifier: " + (report.status.ok() ? std::string("valid") : report.status.message);
}

// The verifier read the slice's SuperBlob and CodeDirectories and went on
// to its CMS: the slice carries a CMS blob and failed at no step before the
// signer check (which runs before the hashes are compared, so a later
// verdict on a page, a slot or the resource seal passed through it too).
bool reachedCmsCheck(const SliceReport& slice, const testing::JudgedSlice* judged) {
  using E = SignatureError;
  E error = slice.status.error;
  if (!slice.info.certificates.empty()) return true;
  bool carriesCms =
      judged != nullptr &&
      std::any_of(judged->blobs.begin(), judged->blobs.end(), [](const testing::JudgedBlob& blob) {
        return blob.slot == 0x10000 && blob.bytes.end - blob.bytes.begin > 8;
      });
  return carriesCms && slice.info.hasSignature && error != E::kMalformedSignature &&
         error != E::kAdHocSigned;
}

void checkRequirements(const SignatureReport& report, const Judgement& judgement,
                       bool requirementsAsSeed, std::span<const std::uint8_t> bytes, Campaign& c) {
  Layout layout = testing::readLayout(bytes);
  bool reached = false;
  for (std::size_t i = 0; i < report.slices.size(); ++i) {
    bool matched = layout.sound && layout.slices.size() == report.slices.size();
    reached = reached || reachedCmsCheck(report.slices[i], matched ? &layout.slices[i] : nullptr);
  }
  if (reached) ++c.reachedCms;
  if (!report.status.ok()) return;
  ++c.reachedRequirement;
  for (const auto& slice : report.slices) {
    auto context = evaluationContextOf(slice.info);
    auto set = decodeRequirementSet(slice.info.requirementsBlob);
    if (!set.entries) continue;
    for (const auto& entry : *set.entries) {
      if (entry.type != kDesignatedRequirementType) continue;
      auto result = evaluateRequirement(entry.expression, context);
      if (judgement.verdict == Verdict::kValid && requirementsAsSeed &&
          result != EvaluationResult::kSatisfied) {
        disagree("designated requirement not satisfied", slice.info.architecture);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Campaign& c = campaign();
  if (size < 3) return 0;
  Cursor in{data, size};
  const Seed& seed = c.seeds[in.u8() % c.seeds.size()];
  std::uint8_t structure = in.u8();
  std::uint8_t flags = in.u8();
  if (structure % kStructures == kBundleStructure) {
    ++c.inputs;
    fs::path contents = mutatedBundle(in, (flags & 1) != 0, (flags & 2) != 0, 1 + (flags >> 4) % 3);
    std::ifstream stream(contents / "MacOS" / "vesk", std::ios::binary);
    Bytes executable((std::istreambuf_iterator<char>(stream)), {});
    Judgement judgement = testing::judge(executable, executable, {}, true);
    if (judgement.verdict == Verdict::kValid) {
      judgement = testing::judgeBundle(contents.string(), "vesk", executable);
    }
    SignatureReport report =
        examineCode(ByteView(executable.data(), executable.size()),
                    (contents / "MacOS" / "vesk").string(), c.appleTrust, true);
    ++c.decisive;
    ++(judgement.verdict == Verdict::kValid ? c.judgedValid : c.judgedInvalid);
    if ((flags & 3) == 3) {
      ++c.sealsMutated;
      if (judgement.verdict == Verdict::kValid) ++c.mutatedSealsValid;
    }
    if ((judgement.verdict == Verdict::kValid) != report.status.ok()) {
      disagree("bundle verdicts differ", describe(judgement, report));
    }
    checkRequirements(report, judgement, true, executable, c);
    return 0;
  }
  auto ranges = structureRanges(seed, structure);
  if (ranges.empty()) return 0;
  ++c.inputs;
  Bytes bytes = seed.bytes;
  int edits = 1 + (flags >> 4) % 4;
  for (int i = 0; i < edits && in.more(); ++i) editOnce(bytes, ranges, in);

  std::vector<Bytes> resignedCms;
  if ((flags & 1) != 0) {
    Layout layout = testing::readLayout(bytes);
    if (layout.sound) {
      testing::rehashCodeDirectories(bytes, layout);
      if ((flags & 2) != 0) {
        for (const auto& slice : layout.slices) {
          if (auto made = resign(bytes, slice, seed, c)) resignedCms.push_back(std::move(*made));
        }
        if (!resignedCms.empty()) ++c.resigned;
      }
    }
  }

  Judgement judgement = testing::judge(bytes, seed.bytes, resignedCms);
  SignatureReport report =
      examineCode(ByteView(bytes.data(), bytes.size()), "fuzz", c.appleTrust, true);
  if (judgement.verdict != Verdict::kUndecided) {
    ++c.decisive;
    bool judgedValid = judgement.verdict == Verdict::kValid;
    ++(judgedValid ? c.judgedValid : c.judgedInvalid);
    if (judgedValid != report.status.ok()) disagree("verdicts differ", describe(judgement, report));
  }
  bool requirementsAsSeed = true;
  for (const auto& slice : seed.layout.slices) {
    for (const auto& blob : slice.blobs) {
      if (blob.slot == 2 &&
          !std::equal(seed.bytes.begin() + blob.bytes.begin, seed.bytes.begin() + blob.bytes.end,
                      bytes.begin() + std::min(blob.bytes.begin, bytes.size()),
                      bytes.begin() + std::min(blob.bytes.end, bytes.size()))) {
        requirementsAsSeed = false;
      }
    }
  }
  checkRequirements(report, judgement, requirementsAsSeed, bytes, c);

  // The strict rules only add to the default ones; what the judge calls
  // valid keeps the seed's layout, which they accept.
  if (report.status.ok()) {
    SignatureReport strict =
        examineCode(ByteView(bytes.data(), bytes.size()), "fuzz", c.strictTrust, false);
    if (!strict.status.ok()) {
      ++c.refusedOnlyWhenStrict;
      if (judgement.verdict == Verdict::kValid) {
        disagree("strict rules refuse the seed's layout", strict.status.message);
      }
    }
  }

  // The test root is no Apple root here: nothing it signs may pass as Apple's.
  if (report.status.ok()) {
    SignatureReport foreign =
        examineCode(ByteView(bytes.data(), bytes.size()), "fuzz", c.foreignTrust, false);
    for (const auto& slice : foreign.slices) {
      if (!slice.status.ok()) continue;
      if (evaluateRequirement(c.appleGeneric, evaluationContextOf(slice.info)) ==
          EvaluationResult::kSatisfied) {
        disagree("anchor apple generic satisfied by a root that is not Apple's",
                 slice.info.architecture);
      }
    }
  }
  ERR_clear_error();
  return 0;
}
