// test-signer: makes a Mach-O test binary signed with the committed test PKI.
// Test and demo use only.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/signer/test_signer.h"

namespace {

using test_signer::Bytes;
using test_signer::Cpu;
using test_signer::HashType;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(usage: test-signer [options] OUTPUT

Writes a small Mach-O file signed with the test PKI to OUTPUT (mode 0755).

  --arch LIST             x86_64, arm64 or both ("x86_64,arm64": a fat file); default x86_64
  --fat                   a fat file even for one slice
  --fat64                 a fat file with 64-bit entries
  --bundle                MH_BUNDLE instead of MH_EXECUTE
  --pages N               code pages per slice (default 3)
  --unsigned              no signature at all
  --adhoc                 an ad hoc signature (no certificates)
  --leaf NAME             signing identity from the PKI (default leaf-tarvo)
  --certs LIST            embedded certificates, by PKI name, in this order
  --identifier ID         signing identifier (default com.tarvo.vesk)
  --team ID               team identifier (default T4RV0K3M9Q; "" for none)
  --hash LIST             CodeDirectory hash types in slot order: sha1, sha256,
                          sha256-truncated, sha384 (default sha256)
  --timestamp TIME        add a timestamp token at TIME (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ)
  --tsa NAME              timestamp authority from the PKI (default test-tsa)
  --signing-time TIME     the signer's own (unauthenticated) signing time
  --no-requirements       no requirements blob
  --requirements FILE     this requirement set blob instead of the designated one
  --entitlements FILE     XML entitlements to embed
  --info-plist FILE       bind this Info.plist in special slot 1
  --code-resources FILE   bind this resource seal in special slot 3
  --no-signed-attributes  sign the CodeDirectory without signed attributes
  --der-order             CDHashes2 values in DER order instead of the platform's
  --tamper KIND           break the result; KIND is one of:
                            page, code-directory, requirements, signature-blob,
                            forged-alternate, message-digest, signature-value,
                            adhoc-flag, no-cdhashes, unbound-entitlements,
                            timestamp-imprint, fat-entry
  --tamper-slice N        which slice the tamper applies to (default 0)
  --pki DIR               the PKI folder (default: the committed test PKI)
  --print-layout          print slice offsets, blobs and cdhashes
  --help                  this text
)";

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::stringstream stream{std::string(text)};
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool parseTime(const std::string& text, std::time_t& out) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (end == nullptr || *end != '\0') {
    parts = {};
    end = strptime(text.c_str(), "%Y-%m-%d", &parts);
  }
  if (end == nullptr || *end != '\0') return false;
  out = timegm(&parts);
  return true;
}

bool parseHash(const std::string& name, HashType& out) {
  if (name == "sha1")
    out = HashType::kSha1;
  else if (name == "sha256")
    out = HashType::kSha256;
  else if (name == "sha256-truncated")
    out = HashType::kSha256Truncated;
  else if (name == "sha384")
    out = HashType::kSha384;
  else
    return false;
  return true;
}

bool readWhole(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

struct Request {
  test_signer::MachOOptions file;
  test_signer::SliceOptions slice;  // applied to every slice
  std::vector<Cpu> cpus = {Cpu::kX86_64};
  std::string tamper;
  size_t tamperSlice = 0;
  bool printLayout = false;
  std::string output;
};

bool applyTamper(const std::string& kind, test_signer::SignOptions& sign, Request& request) {
  test_signer::Faults& f = sign.faults;
  if (kind == "page")
    f.tamperedPage = 1;
  else if (kind == "code-directory")
    f.tamperedBlobSlot = test_signer::kSlotCodeDirectory;
  else if (kind == "requirements")
    f.tamperedBlobSlot = test_signer::kSlotRequirements;
  else if (kind == "signature-blob")
    f.tamperedBlobSlot = test_signer::kSlotSignature;
  else if (kind == "forged-alternate")
    f.forgedAlternateCodeDirectory = HashType::kSha384;
  else if (kind == "message-digest")
    f.wrongMessageDigest = true;
  else if (kind == "signature-value")
    f.corruptSignatureValue = true;
  else if (kind == "adhoc-flag")
    f.adhocFlagWithSignature = true;
  else if (kind == "no-cdhashes")
    f.omitCdHashAttributes = true;
  else if (kind == "unbound-entitlements") {
    f.unboundEntitlements = true;
    if (!sign.entitlementsXml) sign.entitlementsXml = test_signer::bytesOf("<plist/>");
  } else if (kind == "timestamp-imprint") {
    if (!sign.timestamp) sign.timestamp = test_signer::TimestampOptions{};
    sign.timestamp->imprintOverOtherData = true;
  } else if (kind == "fat-entry")
    request.file.fatEntryMismatch = true;
  else
    return false;
  return true;
}

// Returns an error text, empty when the arguments make a request.
std::string parseArguments(int argc, char** argv, Request& request, bool& help) {
  test_signer::SignOptions& sign = request.slice.sign;
  std::string tsa;
  std::optional<std::time_t> timestampAt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help") {
      help = true;
      return {};
    } else if (arg == "--fat") {
      request.file.fat = true;
    } else if (arg == "--fat64") {
      request.file.fat = request.file.fat64 = true;
    } else if (arg == "--bundle") {
      request.slice.fileType = test_signer::FileType::kBundle;
    } else if (arg == "--unsigned") {
      sign.kind = test_signer::SignatureKind::kUnsigned;
    } else if (arg == "--adhoc") {
      sign.kind = test_signer::SignatureKind::kAdhoc;
    } else if (arg == "--no-requirements") {
      sign.withRequirements = false;
    } else if (arg == "--no-signed-attributes") {
      sign.signedAttributes = false;
    } else if (arg == "--der-order") {
      sign.cdHashes2Order = test_signer::CdHashes2Order::kDer;
    } else if (arg == "--print-layout") {
      request.printLayout = true;
    } else if (!arg.starts_with("--")) {
      if (!request.output.empty()) return "more than one OUTPUT";
      request.output = arg;
    } else if (!value(v)) {
      return "missing value after " + arg;
    } else if (arg == "--arch") {
      request.cpus.clear();
      for (const std::string& name : splitList(v)) {
        if (name == "x86_64")
          request.cpus.push_back(Cpu::kX86_64);
        else if (name == "arm64")
          request.cpus.push_back(Cpu::kArm64);
        else
          return "unknown architecture " + name;
      }
      if (request.cpus.empty()) return "no architecture in --arch";
    } else if (arg == "--pages") {
      char* end = nullptr;
      unsigned long pages = std::strtoul(v.c_str(), &end, 10);
      if (*end != '\0' || pages == 0 || pages > 4096) return "bad page count " + v;
      request.slice.codePages = pages;
    } else if (arg == "--leaf") {
      sign.signer = v;
    } else if (arg == "--certs") {
      sign.certificates = splitList(v);
    } else if (arg == "--identifier") {
      sign.identifier = v;
    } else if (arg == "--team") {
      sign.teamId = v;
    } else if (arg == "--hash") {
      sign.hashTypes.clear();
      for (const std::string& name : splitList(v)) {
        HashType type;
        if (!parseHash(name, type)) return "unknown hash type " + name;
        sign.hashTypes.push_back(type);
      }
    } else if (arg == "--timestamp" || arg == "--signing-time") {
      std::time_t at;
      if (!parseTime(v, at)) return "bad time " + v;
      if (arg == "--timestamp")
        timestampAt = at;
      else
        sign.signingTime = at;
    } else if (arg == "--tsa") {
      tsa = v;
    } else if (arg == "--requirements" || arg == "--entitlements" || arg == "--info-plist" ||
               arg == "--code-resources") {
      Bytes content;
      if (!readWhole(v, content)) return "cannot read " + v;
      if (arg == "--requirements")
        sign.requirements = content;
      else if (arg == "--entitlements")
        sign.entitlementsXml = content;
      else if (arg == "--info-plist")
        sign.infoPlist = content;
      else
        sign.codeResources = content;
    } else if (arg == "--tamper") {
      request.tamper = v;
    } else if (arg == "--tamper-slice") {
      char* end = nullptr;
      request.tamperSlice = std::strtoul(v.c_str(), &end, 10);
      if (*end != '\0') return "bad slice index " + v;
    } else if (arg == "--pki") {
      request.file.pkiDirectory = v;
    } else {
      return "unknown option " + arg;
    }
  }
  if (request.output.empty()) return "no OUTPUT given";
  if (timestampAt || !tsa.empty()) {
    sign.timestamp = test_signer::TimestampOptions{};
    if (timestampAt) sign.timestamp->genTime = *timestampAt;
    if (!tsa.empty()) sign.timestamp->authority = tsa;
  }
  return {};
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

void printLayout(const test_signer::MachOFile& file) {
  for (size_t i = 0; i < file.slices.size(); ++i) {
    const test_signer::SliceLayout& s = file.slices[i];
    std::printf("slice %zu %s offset %zu size %zu codeLimit %zu signature %zu+%zu\n", i,
                s.cpu == Cpu::kArm64 ? "arm64" : "x86_64", s.offset, s.size, s.codeLimit,
                s.signatureOffset, s.signatureSize);
    for (const test_signer::BlobLocation& b : s.blobs) {
      std::printf("  blob slot 0x%x offset %zu length %zu\n", b.slot, b.offset, b.length);
    }
    for (const Bytes& cdhash : s.cdHashes) std::printf("  cdhash %s\n", hex(cdhash).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  bool help = false;
  std::string usageError = parseArguments(argc, argv, request, help);
  if (help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (!usageError.empty()) {
    std::fprintf(stderr, "test-signer: %s\n%s", usageError.c_str(), kUsage);
    return kExitUsage;
  }
  request.file.slices.clear();
  for (Cpu cpu : request.cpus) {
    test_signer::SliceOptions slice = request.slice;
    slice.cpu = cpu;
    request.file.slices.push_back(slice);
  }
  if (!request.tamper.empty()) {
    if (request.tamperSlice >= request.file.slices.size()) {
      std::fprintf(stderr, "test-signer: no slice %zu\n", request.tamperSlice);
      return kExitUsage;
    }
    if (!applyTamper(request.tamper, request.file.slices[request.tamperSlice].sign, request)) {
      std::fprintf(stderr, "test-signer: unknown tamper kind %s\n", request.tamper.c_str());
      return kExitUsage;
    }
  }
  test_signer::Result<test_signer::MachOFile> built = test_signer::buildMachO(request.file);
  if (!built) {
    std::fprintf(stderr, "test-signer: %s\n", built.error.c_str());
    return kExitFailed;
  }
  test_signer::Result<bool> written = test_signer::writeFile(request.output, built.value->bytes);
  if (!written) {
    std::fprintf(stderr, "test-signer: %s\n", written.error.c_str());
    return kExitFailed;
  }
  if (request.printLayout) printLayout(*built.value);
  return kExitOk;
}
