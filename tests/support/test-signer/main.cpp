// test-signer: makes a Mach-O test binary signed with the committed test PKI.
// Test and demo use only.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test-signer/signer/bundle.h"
#include "tests/support/test-signer/signer/test_signer.h"
#include "validator_version.h"
#include "vocabulary/hex_text.h"

namespace {

using namespace std::string_literals;
using test_signer::Bytes;
using test_signer::Cpu;
using test_signer::HashType;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(usage: test-signer [options] OUTPUT

Writes a small Mach-O file signed with the test PKI to OUTPUT (mode 0755).

  --arch LIST             x86_64, arm64, ppc64 (big-endian) or several ("x86_64,arm64":
                          a fat file); default x86_64
  --fat                   a fat file even for one slice
  --fat64                 a fat file with 64-bit entries
  --bundle                MH_BUNDLE instead of MH_EXECUTE
  --pages N               code pages per slice (default 3, at most 65536)
  --unsigned              no signature at all
  --adhoc                 an ad hoc signature (no certificates)
  --linker-signed         an ad hoc signature as the linker makes it (flags adhoc|linker-signed)
  --leaf NAME             signing identity from the PKI (default leaf-tarvo)
  --certs LIST            embedded certificates, by PKI name, in this order
  --identifier ID         signing identifier (default com.tarvo.vesk)
  --team ID               team identifier (default: the leaf's OU; "" for none)
  --hash LIST             CodeDirectory hash types in slot order: sha1, sha256,
                          sha256-truncated, sha384 (default sha256)
  --timestamp TIME        add a timestamp token at TIME (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ)
  --tsa NAME              timestamp authority from the PKI (default test-tsa)
  --signing-time TIME     the signer's own (unauthenticated) signing time
  --no-requirements       no requirements blob
  --requirements FILE     this requirement set blob instead of the designated one
  --entitlements FILE     XML entitlements to embed
  --der-entitlements FILE DER entitlements to embed (special slot 7)
  --launch-constraint WHICH=FILE
                          a launch-constraint blob of this DER; WHICH is self, parent,
                          responsible or library (special slots 8 to 11); repeatable
  --pss                   sign with RSASSA-PSS instead of PKCS#1 v1.5
  --declare-algorithm NAME
                          the SignerInfo's signatureAlgorithm, whatever made the value:
                          rsa, sha256-rsa, pss, pss-sha384, ecdsa-sha256, unknown
  --info-plist FILE       bind this Info.plist in special slot 1
  --code-resources FILE   bind this resource seal in special slot 3
  --no-signed-attributes  sign the CodeDirectory without signed attributes
  --der-order             CDHashes2 values in DER order instead of the platform's
  --ber                   the CMS in BER with indefinite lengths
  --bundle-tree           OUTPUT is a bundle folder: Contents/Info.plist, MacOS/NAME,
                          Resources/strings.txt and the sealed _CodeSignature/CodeResources
  --executable NAME       the bundle's executable name (default vesk)
  --tamper KIND           break the result; KIND is one of:
                            page, code-directory, requirements, signature-blob,
                            forged-alternate, message-digest, signature-value,
                            adhoc-flag, no-cdhashes, unbound-entitlements,
                            timestamp-imprint, fat-entry, der-entitlements,
                            launch-constraint (the first one); in a bundle tree also
                            resource, missing-resource, extra-resource, seal
  --tamper-slice N        which slice the tamper applies to (default 0)
  --pki DIR               the PKI folder (default: the committed test PKI)
  --print-layout          print slice offsets, blobs and cdhashes
  --help                  this text
  --version               the version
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

constexpr std::pair<std::string_view, HashType> kHashNames[] = {
    {"sha1", HashType::kSha1},
    {"sha256", HashType::kSha256},
    {"sha256-truncated", HashType::kSha256Truncated},
    {"sha384", HashType::kSha384},
};

bool parseHash(const std::string& name, HashType& out) {
  for (const auto& [known, type] : kHashNames) {
    if (known == name) {
      out = type;
      return true;
    }
  }
  return false;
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
  bool bundleTree = false;
  test_signer::BundleOptions bundle;
  std::optional<std::time_t> timestampAt;
  std::string timestampAuthority;
  std::string output;
};

using Tamper = void (*)(test_signer::SignOptions&, Request&);

// The faults --tamper names; `bundleOnly` ones need --bundle-tree.
struct TamperKind {
  std::string_view name;
  bool bundleOnly;
  Tamper apply;
};

constexpr TamperKind kTamperKinds[] = {
    {"page", false, [](auto& sign, auto&) { sign.faults.tamperedPage = 1; }},
    {"code-directory", false,
     [](auto& sign, auto&) { sign.faults.tamperedBlobSlot = test_signer::kSlotCodeDirectory; }},
    {"requirements", false,
     [](auto& sign, auto&) { sign.faults.tamperedBlobSlot = test_signer::kSlotRequirements; }},
    {"signature-blob", false,
     [](auto& sign, auto&) { sign.faults.tamperedBlobSlot = test_signer::kSlotSignature; }},
    {"forged-alternate", false,
     [](auto& sign, auto&) { sign.faults.forgedAlternateCodeDirectory = HashType::kSha384; }},
    {"message-digest", false, [](auto& sign, auto&) { sign.faults.wrongMessageDigest = true; }},
    {"signature-value", false, [](auto& sign, auto&) { sign.faults.corruptSignatureValue = true; }},
    {"adhoc-flag", false, [](auto& sign, auto&) { sign.faults.adhocFlagWithSignature = true; }},
    {"no-cdhashes", false, [](auto& sign, auto&) { sign.faults.omitCdHashAttributes = true; }},
    {"unbound-entitlements", false,
     [](auto& sign, auto&) { sign.faults.unboundEntitlements = true; }},
    {"timestamp-imprint", false,
     [](auto& sign, auto&) {
       if (!sign.timestamp) sign.timestamp = test_signer::TimestampOptions{};
       sign.timestamp->imprintOverOtherData = true;
     }},
    {"fat-entry", false, [](auto&, auto& request) { request.file.fatEntryMismatch = true; }},
    {"der-entitlements", false,
     [](auto& sign, auto&) { sign.faults.tamperedBlobSlot = test_signer::kSlotDerEntitlements; }},
    {"launch-constraint", false,
     [](auto& sign, auto&) {
       if (!sign.launchConstraints.empty()) {
         sign.faults.tamperedBlobSlot = sign.launchConstraints.begin()->first;
       }
     }},
    {"resource", true, [](auto&, auto& request) { request.bundle.faults.tamperedResource = true; }},
    {"missing-resource", true,
     [](auto&, auto& request) { request.bundle.faults.missingResource = true; }},
    {"extra-resource", true,
     [](auto&, auto& request) { request.bundle.faults.extraResource = true; }},
    {"seal", true, [](auto&, auto& request) { request.bundle.faults.tamperedSeal = true; }},
};

bool applyTamper(const std::string& kind, test_signer::SignOptions& sign, Request& request) {
  for (const TamperKind& known : kTamperKinds) {
    if (known.name == kind && (!known.bundleOnly || request.bundleTree)) {
      known.apply(sign, request);
      return true;
    }
  }
  return false;
}

using Flag = void (*)(Request&);

// Options without a value.
constexpr std::pair<std::string_view, Flag> kFlags[] = {
    {"--fat", [](Request& r) { r.file.fat = true; }},
    {"--fat64", [](Request& r) { r.file.fat = r.file.fat64 = true; }},
    {"--bundle", [](Request& r) { r.slice.fileType = test_signer::FileType::kBundle; }},
    {"--unsigned", [](Request& r) { r.slice.sign.kind = test_signer::SignatureKind::kUnsigned; }},
    {"--adhoc", [](Request& r) { r.slice.sign.kind = test_signer::SignatureKind::kAdhoc; }},
    {"--linker-signed",
     [](Request& r) {
       r.slice.sign.kind = test_signer::SignatureKind::kAdhoc;
       r.slice.sign.flags = test_signer::kFlagLinkerSigned;
     }},
    {"--no-requirements", [](Request& r) { r.slice.sign.withRequirements = false; }},
    {"--no-signed-attributes", [](Request& r) { r.slice.sign.signedAttributes = false; }},
    {"--der-order",
     [](Request& r) { r.slice.sign.cdHashes2Order = test_signer::CdHashes2Order::kDer; }},
    {"--ber", [](Request& r) { r.slice.sign.berIndefiniteLength = true; }},
    {"--pss", [](Request& r) { r.slice.sign.padding = test_signer::RsaPadding::kPss; }},
    {"--bundle-tree", [](Request& r) { r.bundleTree = true; }},
    {"--print-layout", [](Request& r) { r.printLayout = true; }},
};

// Options with a value; each returns an error text, empty when it took the value.
using Valued = std::string (*)(Request&, const std::string&);

std::string setArchitectures(Request& r, const std::string& v) {
  r.cpus.clear();
  for (const std::string& name : splitList(v)) {
    if (name == "x86_64") {
      r.cpus.push_back(Cpu::kX86_64);
    } else if (name == "arm64") {
      r.cpus.push_back(Cpu::kArm64);
    } else if (name == "ppc64") {
      r.cpus.push_back(Cpu::kPpc64);
    } else {
      return "unknown architecture " + name;
    }
  }
  return r.cpus.empty() ? "no architecture in --arch" : "";
}

std::string setHashTypes(Request& r, const std::string& v) {
  r.slice.sign.hashTypes.clear();
  for (const std::string& name : splitList(v)) {
    HashType type;
    if (!parseHash(name, type)) return "unknown hash type " + name;
    r.slice.sign.hashTypes.push_back(type);
  }
  return r.slice.sign.hashTypes.empty() ? "no hash type in --hash" : "";
}

std::string setPages(Request& r, const std::string& v) {
  char* end = nullptr;
  unsigned long pages = std::strtoul(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || pages == 0 || pages > 65536) return "bad page count " + v;
  r.slice.codePages = pages;
  return {};
}

std::string setTime(const std::string& v, std::time_t& into) {
  return parseTime(v, into) ? "" : "bad time " + v;
}

std::string readInto(const std::string& path, std::optional<Bytes>& into) {
  Bytes content;
  if (!readWhole(path, content)) return "cannot read " + path;
  into = std::move(content);
  return {};
}

constexpr std::pair<std::string_view, test_signer::DeclaredAlgorithm> kAlgorithmNames[] = {
    {"rsa", test_signer::DeclaredAlgorithm::kRsaEncryption},
    {"sha256-rsa", test_signer::DeclaredAlgorithm::kSha256WithRsa},
    {"pss", test_signer::DeclaredAlgorithm::kPss},
    {"pss-sha384", test_signer::DeclaredAlgorithm::kPssSha384},
    {"ecdsa-sha256", test_signer::DeclaredAlgorithm::kEcdsaSha256},
    {"unknown", test_signer::DeclaredAlgorithm::kUnknown},
};

std::string setDeclaredAlgorithm(Request& r, const std::string& v) {
  for (const auto& [name, algorithm] : kAlgorithmNames) {
    if (name == v) {
      r.slice.sign.declaredAlgorithm = algorithm;
      return {};
    }
  }
  return "unknown signature algorithm " + v;
}

constexpr std::pair<std::string_view, uint32_t> kConstraintNames[] = {
    {"self", test_signer::kSlotFirstLaunchConstraint},
    {"parent", test_signer::kSlotFirstLaunchConstraint + 1},
    {"responsible", test_signer::kSlotFirstLaunchConstraint + 2},
    {"library", test_signer::kSlotLastLaunchConstraint},
};

std::string addLaunchConstraint(Request& r, const std::string& v) {
  size_t equals = v.find('=');
  std::string which = v.substr(0, equals);
  for (const auto& [name, slot] : kConstraintNames) {
    if (name != which || equals == std::string::npos) continue;
    std::optional<Bytes> content;
    if (std::string error = readInto(v.substr(equals + 1), content); !error.empty()) return error;
    r.slice.sign.launchConstraints[slot] = std::move(*content);
    return {};
  }
  return "bad launch constraint " + v + " (WHICH=FILE)";
}

constexpr std::pair<std::string_view, Valued> kValued[] = {
    {"--arch", setArchitectures},
    {"--hash", setHashTypes},
    {"--pages", setPages},
    {"--leaf",
     [](Request& r, const std::string& v) {
       r.slice.sign.signer = v;
       return ""s;
     }},
    {"--certs",
     [](Request& r, const std::string& v) {
       r.slice.sign.certificates = splitList(v);
       return ""s;
     }},
    {"--identifier",
     [](Request& r, const std::string& v) {
       r.slice.sign.identifier = v;
       return ""s;
     }},
    {"--team",
     [](Request& r, const std::string& v) {
       r.slice.sign.teamId = v;
       return ""s;
     }},
    {"--timestamp",
     [](Request& r, const std::string& v) {
       std::time_t at = 0;
       std::string error = setTime(v, at);
       if (error.empty()) r.timestampAt = at;
       return error;
     }},
    {"--signing-time",
     [](Request& r, const std::string& v) { return setTime(v, r.slice.sign.signingTime); }},
    {"--tsa",
     [](Request& r, const std::string& v) {
       r.timestampAuthority = v;
       return ""s;
     }},
    {"--requirements",
     [](Request& r, const std::string& v) { return readInto(v, r.slice.sign.requirements); }},
    {"--entitlements",
     [](Request& r, const std::string& v) { return readInto(v, r.slice.sign.entitlementsXml); }},
    {"--der-entitlements",
     [](Request& r, const std::string& v) { return readInto(v, r.slice.sign.entitlementsDer); }},
    {"--launch-constraint", addLaunchConstraint},
    {"--declare-algorithm", setDeclaredAlgorithm},
    {"--info-plist",
     [](Request& r, const std::string& v) { return readInto(v, r.slice.sign.infoPlist); }},
    {"--code-resources",
     [](Request& r, const std::string& v) { return readInto(v, r.slice.sign.codeResources); }},
    {"--tamper",
     [](Request& r, const std::string& v) {
       r.tamper = v;
       return ""s;
     }},
    {"--tamper-slice",
     [](Request& r, const std::string& v) {
       char* end = nullptr;
       r.tamperSlice = std::strtoul(v.c_str(), &end, 10);
       return v.empty() || *end != '\0' ? "bad slice index " + v : "";
     }},
    {"--executable",
     [](Request& r, const std::string& v) {
       // One path component: the name goes under Contents/MacOS/.
       if (v.empty() || v.find('/') != std::string::npos || v == "." || v == "..") {
         return "bad executable name " + v;
       }
       r.bundle.executableName = v;
       return ""s;
     }},
    {"--pki",
     [](Request& r, const std::string& v) {
       r.file.pkiDirectory = v;
       return ""s;
     }},
};

// Returns an error text, empty when the arguments make a request.
std::string parseArguments(int argc, char** argv, Request& request, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      help = true;
      return {};
    }
    if (!arg.starts_with("--")) {
      if (!request.output.empty()) return "more than one OUTPUT";
      request.output = arg;
      continue;
    }
    auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                             [&](const auto& known) { return known.first == arg; });
    if (flag != std::end(kFlags)) {
      flag->second(request);
      continue;
    }
    auto valued = std::find_if(std::begin(kValued), std::end(kValued),
                               [&](const auto& known) { return known.first == arg; });
    if (valued == std::end(kValued)) return "unknown option " + arg;
    if (i + 1 >= argc) return "missing value after " + arg;
    if (std::string error = valued->second(request, argv[++i]); !error.empty()) return error;
  }
  if (request.output.empty()) return "no OUTPUT given";
  if (request.timestampAt || !request.timestampAuthority.empty()) {
    test_signer::TimestampOptions& ts = request.slice.sign.timestamp.emplace();
    if (request.timestampAt) ts.genTime = *request.timestampAt;
    if (!request.timestampAuthority.empty()) ts.authority = request.timestampAuthority;
  }
  return {};
}

const char* cpuName(Cpu cpu) {
  switch (cpu) {
    case Cpu::kArm64:
      return "arm64";
    case Cpu::kPpc64:
      return "ppc64";
    case Cpu::kX86_64:
      break;
  }
  return "x86_64";
}

void printLayout(const test_signer::MachOFile& file) {
  for (size_t i = 0; i < file.slices.size(); ++i) {
    const test_signer::SliceLayout& s = file.slices[i];
    std::printf("slice %zu %s offset %zu size %zu codeLimit %zu signature %zu+%zu\n", i,
                cpuName(s.cpu), s.offset, s.size, s.codeLimit,
                s.signatureOffset, s.signatureSize);
    for (const test_signer::BlobLocation& b : s.blobs) {
      std::printf("  blob slot 0x%x offset %zu length %zu\n", b.slot, b.offset, b.length);
    }
    for (const Bytes& cdhash : s.cdHashes)
      std::printf("  cdhash %s\n", validator::hexText(cdhash).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("test-signer %s\n", validator::kProjectVersion);
    return kExitOk;
  }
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
  test_signer::Result<test_signer::MachOFile> built;
  if (request.bundleTree) {
    request.bundle.machO = request.file;
    built = test_signer::writeBundle(request.output, request.bundle);
  } else {
    built = test_signer::buildMachO(request.file);
    if (built) {
      test_signer::Result<bool> written =
          test_signer::writeFile(request.output, built.value->bytes);
      if (!written) built = test_signer::Result<test_signer::MachOFile>::failure(written.error);
    }
  }
  if (!built) {
    std::fprintf(stderr, "test-signer: %s\n", built.error.c_str());
    return kExitFailed;
  }
  if (request.printLayout) printLayout(*built.value);
  return kExitOk;
}
