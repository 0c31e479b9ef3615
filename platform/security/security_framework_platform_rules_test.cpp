// Our Security framework on Linux gives the answers the platform's own code
// gives, on files made by the test signer: expiry without a timestamp, two
// common names, the strings of the requirement language, the slice of the
// running CPU, "anchor trusted", and the result codes of files and
// certificates the product may meet. Each expectation is the platform's
// answer, read from its source (cited by file and function).

#include <Security/Security.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_object.h"
#include "platform/security/framework_trust.h"
#include "platform/security/testing/certificates.h"
#include "platform/security/verifier/certificate_names.h"
#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/system_trust_store.h"
#include "platform/security/verifier/testing/signature_test_files.h"
#include "service/codesign/cf_owned.h"
#include "tests/support/test-signer/signer/pki.h"
#include "tests/support/test-signer/signer/test_signer.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform::security {
namespace {

namespace cf = platform::corefoundation;
using validator::testing::ScratchFolder;

template <typename Ref>
using Owned = validator::CFOwned<Ref>;

constexpr SecCSFlags kAll = kSecCSCheckAllArchitectures;
constexpr char kMakerName[] = "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)";
constexpr char kForeignName[] = "Developer ID Application: Kallion Software Oy (F0RE1GN7QZ)";

Owned<CFStringRef> text(const std::string& value) {
  return Owned<CFStringRef>(
      CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8));
}

OSStatus create(const std::string& path, Owned<SecStaticCodeRef>& code) {
  const Owned<CFStringRef> pathText = text(path);
  const Owned<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.get(),
                                                          kCFURLPOSIXPathStyle, false));
  return SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out());
}

OSStatus compile(const std::string& source, Owned<SecRequirementRef>& requirement) {
  const Owned<CFStringRef> sourceText = text(source);
  return SecRequirementCreateWithString(sourceText.get(), kSecCSDefaultFlags, requirement.out());
}

// The validity check of `code` with `flags`, against `requirement` when
// there is one.
OSStatus check(SecStaticCodeRef code, SecCSFlags flags, const std::string& requirement = "") {
  Owned<SecRequirementRef> compiled;
  if (!requirement.empty()) {
    const OSStatus status = compile(requirement, compiled);
    if (status != errSecSuccess) return status;
  }
  return SecStaticCodeCheckValidity(code, flags, compiled.get());
}

// The certificates' common names in the signing information, leaf first.
std::vector<std::string> signerNames(SecStaticCodeRef code) {
  Owned<CFDictionaryRef> information;
  EXPECT_EQ(SecCodeCopySigningInformation(code, kSecCSSigningInformation, information.out()),
            errSecSuccess);
  std::vector<std::string> names;
  if (!information || !CFDictionaryContainsKey(information.get(), kSecCodeInfoCertificates)) {
    return names;
  }
  const auto certificates = static_cast<CFArrayRef>(
      CFDictionaryGetValue(information.get(), kSecCodeInfoCertificates));
  for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
    auto certificate =
        static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certificates, i)));
    Owned<CFStringRef> name;
    EXPECT_EQ(SecCertificateCopyCommonName(certificate, name.out()), errSecSuccess);
    names.push_back(name ? cf::textOf(name.get()) : "");
  }
  return names;
}

Sha256Fingerprint testRootFingerprint() {
  auto root = test_signer::loadCertificate(test_signer::defaultPkiDirectory(), "test-root");
  return root ? sha256FingerprintOf(root.value->get()) : Sha256Fingerprint{};
}

// The test root counted as Apple's, as a test build of the product does;
// no system anchors.
TrustSettings testRootAsApple() {
  TrustSettings trust;
  trust.appleAnchorFingerprints = {testRootFingerprint()};
  trust.useSystemTrustStore = false;
  return trust;
}

std::string pkiFile(const std::string& name) {
  return test_signer::defaultPkiDirectory() + "/" + name + ".pem";
}

class PlatformRules : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const test_signer::MachOOptions& options) {
    const std::string path = folder_.file(name);
    auto built = test_signer::buildMachO(options);
    EXPECT_TRUE(built) << name << ": " << built.error;
    if (built) {
      EXPECT_TRUE(test_signer::writeFile(path, built.value->bytes)) << name;
    }
    return path;
  }

  // A thin x86_64 program signed by `leaf`, as `tune` leaves its options.
  std::string signedBy(const std::string& name, const std::string& leaf,
                       void (*tune)(test_signer::SignOptions&) = nullptr) {
    test_signer::MachOOptions options;
    options.slices.front().sign.signer = leaf;
    if (tune != nullptr) tune(options.slices.front().sign);
    return write(name, options);
  }

  ScratchFolder folder_;
  const ScopedFrameworkTrustForTesting trust_{testRootAsApple()};
};

// StaticCode.cpp, SecStaticCode::verifySignature: without a secure
// timestamp a trust result of CSSMERR_TP_CERT_EXPIRED (or NOT_VALID_YET) is
// retried with CSSM_TP_ACTION_ALLOW_EXPIRED and the signature counts as
// valid; SecStaticCode::validateDirectory then throws CSSMERR_TP_CERT_EXPIRED
// only for kSecCSConsiderExpiration or the CodeDirectory flag
// kSecCodeSignatureForceExpiration. With a timestamp the chain is judged at
// its time, and an expiry then is no retry but the trust result itself.
TEST_F(PlatformRules, ExpiryWithoutATimestampIsToleratedUnlessConsideredOrForced) {
  const struct {
    const char* name;
    void (*tune)(test_signer::SignOptions&);
    SecCSFlags flags;
    OSStatus expected;
  } cases[] = {
      {"no timestamp", nullptr, kAll, errSecSuccess},
      {"no timestamp, one architecture", nullptr, kSecCSDefaultFlags, errSecSuccess},
      {"no timestamp, expiration considered", nullptr, kAll | kSecCSConsiderExpiration,
       CSSMERR_TP_CERT_EXPIRED},
      {"no timestamp, expiration forced by the signer",
       [](test_signer::SignOptions& s) { s.flags |= kSecCodeSignatureForceExpiration; }, kAll,
       CSSMERR_TP_CERT_EXPIRED},
      {"timestamp while the chain was valid, expiration considered",
       [](test_signer::SignOptions& s) {
         s.timestamp = test_signer::TimestampOptions{};
         s.timestamp->genTime = 1640995200;  // 2022-01-01
       },
       kAll | kSecCSConsiderExpiration, errSecSuccess},
      {"timestamp while the chain was valid, expiration forced",
       [](test_signer::SignOptions& s) {
         s.flags |= kSecCodeSignatureForceExpiration;
         s.timestamp = test_signer::TimestampOptions{};
         s.timestamp->genTime = 1640995200;
       },
       kAll, errSecSuccess},
      {"timestamp after the chain expired",
       [](test_signer::SignOptions& s) {
         s.timestamp = test_signer::TimestampOptions{};
         s.timestamp->genTime = 1735689600;  // 2025-01-01
       },
       kAll, CSSMERR_TP_CERT_EXPIRED},
  };
  for (const auto& c : cases) {
    Owned<SecStaticCodeRef> code;
    ASSERT_EQ(create(signedBy(c.name, "leaf-expired-chain", c.tune), code), errSecSuccess);
    EXPECT_EQ(check(code.get(), c.flags), c.expected) << c.name;
    // The signing information lists the chain whatever its dates.
    EXPECT_EQ(signerNames(code.get()).size(), 3u) << c.name;
  }
  Owned<SecStaticCodeRef> current;
  ASSERT_EQ(create(signedBy("current chain", "leaf-tarvo"), current), errSecSuccess);
  EXPECT_EQ(check(current.get(), kAll | kSecCSConsiderExpiration), errSecSuccess);
}

// SecCertificate.c: SecCertificateCopyCommonName answers the last of
// SecCertificateCopyCommonNames; a requirement's subject field is
// SecCertificateCopySubjectAttributeValue's value, the last match too
// (reqinterp.cpp, Requirement::Interpreter::certFieldValue).
TEST_F(PlatformRules, OfTwoCommonNamesTheLastCounts) {
  const std::string leafIsMaker = std::string("certificate leaf[subject.CN] = \"") + kMakerName + "\"";
  const std::string leafIsForeign =
      std::string("certificate leaf[subject.CN] = \"") + kForeignName + "\"";
  const struct {
    const char* leaf;
    const char* commonName;
    OSStatus makerRequirement;
    OSStatus foreignRequirement;
  } cases[] = {
      {"leaf-two-names-maker-last", kMakerName, errSecSuccess, errSecCSReqFailed},
      {"leaf-two-names-maker-first", kForeignName, errSecCSReqFailed, errSecSuccess},
  };
  for (const auto& c : cases) {
    Owned<SecStaticCodeRef> code;
    ASSERT_EQ(create(signedBy(c.leaf, c.leaf), code), errSecSuccess);
    const std::vector<std::string> names = signerNames(code.get());
    ASSERT_FALSE(names.empty()) << c.leaf;
    EXPECT_EQ(names.front(), c.commonName) << c.leaf;
    EXPECT_EQ(check(code.get(), kAll, leafIsMaker), c.makerRequirement) << c.leaf;
    EXPECT_EQ(check(code.get(), kAll, leafIsForeign), c.foreignRequirement) << c.leaf;
  }
}

// requirements.grammar, lexer rule STRING: '"' ( '\\' '"' | ~('"' | '\\') )* '"'.
TEST(PlatformRulesRequirementText, StringsTakeOnlyTheEscapedQuote) {
  const struct {
    const char* source;
    OSStatus expected;
  } cases[] = {
      {R"(identifier "a\"b")", errSecSuccess},
      {R"(certificate leaf[subject.CN] = "Quote \" Ltd")", errSecSuccess},
      {R"(identifier "back\\slash")", errSecCSReqInvalid},
      {R"(identifier "trailing\\")", errSecCSReqInvalid},
      {R"(identifier "bad\q")", errSecCSReqInvalid},
      {R"(certificate leaf[subject.CN] = "Developer ID Application: A\B")", errSecCSReqInvalid},
  };
  for (const auto& c : cases) {
    Owned<SecRequirementRef> requirement;
    EXPECT_EQ(compile(c.source, requirement), c.expected) << c.source;
    EXPECT_EQ(requirement.get() != nullptr, c.expected == errSecSuccess) << c.source;
  }
}

// macho++.cpp, Universal::architecture() and Universal::bestNativeArch: a
// single-architecture validation and the signing information read the slice
// of the running CPU, else the first. A universal file whose slices differ
// in signer and identifier shows which one was read.
TEST_F(PlatformRules, OneArchitectureIsTheRunningCpusSlice) {
  test_signer::MachOOptions options;
  options.slices.front().sign.signer = "leaf-tarvo";
  options.slices.front().sign.identifier = "com.tarvo.vesk.intel";
  test_signer::SliceOptions arm64;
  arm64.cpu = test_signer::Cpu::kArm64;
  arm64.sign.signer = "leaf-foreign";
  arm64.sign.identifier = "com.tarvo.vesk.arm";
  options.slices.push_back(arm64);
  const std::string path = write("universal", options);
  const struct {
    std::int32_t cpu;
    const char* signer;
    const char* identifier;
  } macs[] = {
      {kCpuTypeX86_64, kMakerName, "com.tarvo.vesk.intel"},
      {kCpuTypeArm64, kForeignName, "com.tarvo.vesk.arm"},
  };
  for (const auto& mac : macs) {
    const ScopedFrameworkCpuForTesting running(mac.cpu);
    Owned<SecStaticCodeRef> code;
    ASSERT_EQ(create(path, code), errSecSuccess);
    const std::vector<std::string> names = signerNames(code.get());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), mac.signer);
    const std::string identifier = std::string("identifier \"") + mac.identifier + "\"";
    EXPECT_EQ(check(code.get(), kSecCSDefaultFlags, identifier), errSecSuccess) << mac.identifier;
    EXPECT_EQ(check(code.get(), kAll, identifier), errSecCSReqFailed) << mac.identifier;
  }
  EXPECT_EQ(frameworkNativeCpuType(), modelledMacCpuType());
}

// reqinterp.cpp, Requirement::Interpreter::trustedCerts and trustSetting:
// "anchor trusted" holds for a root the system's trust settings or its
// default anchors hold; "anchor apple generic" only for Apple's own. The
// static check itself evaluates the chain with implicit anchors
// (StaticCode.cpp, verifySignature), so without a requirement any sound
// chain passes.
TEST_F(PlatformRules, AnchorTrustedFollowsTheSystemAnchors) {
  const std::string path = signedBy("public", "leaf-under-public-root");
  const struct {
    const char* situation;
    std::string store;
    OSStatus noRequirement;
    OSStatus anchorTrusted;
    OSStatus anchorAppleGeneric;
  } cases[] = {
      {"public root not among the system anchors", "", errSecSuccess, errSecCSReqFailed,
       errSecCSReqFailed},
      {"public root among the system anchors", pkiFile("public-root"), errSecSuccess,
       errSecSuccess, errSecCSReqFailed},
      {"another root among the system anchors", pkiFile("untrusted-root"), errSecSuccess,
       errSecCSReqFailed, errSecCSReqFailed},
  };
  for (const auto& c : cases) {
    TrustSettings trust = testRootAsApple();
    trust.useSystemTrustStore = true;
    const ScopedFrameworkTrustForTesting settings(trust);
    const ScopedSystemTrustStoreForTesting store({c.store, ""});
    Owned<SecStaticCodeRef> code;
    ASSERT_EQ(create(path, code), errSecSuccess);
    EXPECT_EQ(check(code.get(), kAll), c.noRequirement) << c.situation;
    EXPECT_EQ(check(code.get(), kAll, "anchor trusted"), c.anchorTrusted) << c.situation;
    EXPECT_EQ(check(code.get(), kAll, "anchor apple generic"), c.anchorAppleGeneric)
        << c.situation;
  }
  // The build's Apple anchors are trusted roots as well.
  Owned<SecStaticCodeRef> maker;
  ASSERT_EQ(create(signedBy("maker", "leaf-tarvo"), maker), errSecSuccess);
  EXPECT_EQ(check(maker.get(), kAll, "anchor trusted and anchor apple generic"), errSecSuccess);
}

// The system anchors by default are the store named when the project was
// configured: Debian's bundle in our builds, whose roots are public CAs'.
TEST(PlatformRulesSystemAnchors, TheConfiguredStoreHoldsTheDefaultAnchors) {
  const SystemTrustStoreLocations locations = systemTrustStoreLocations();
  ASSERT_FALSE(locations.file.empty() && locations.directory.empty());
  ASSERT_EQ(::access(locations.file.c_str(), R_OK), 0)
      << locations.file << ": the configured system store is missing";
  FILE* bundle = std::fopen(locations.file.c_str(), "r");
  ASSERT_NE(bundle, nullptr);
  X509Handle first(PEM_read_X509(bundle, nullptr, nullptr, nullptr));
  std::fclose(bundle);
  ASSERT_TRUE(first) << locations.file << " holds no certificate";
  EXPECT_TRUE(isSystemAnchor(first.get()));
  auto testRoot = test_signer::loadCertificate(test_signer::defaultPkiDirectory(), "test-root");
  ASSERT_TRUE(testRoot);
  EXPECT_FALSE(isSystemAnchor(testRoot.value->get()));
}

using KeyHandle = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;

// A subject with the organisation only: no common name.
SecCertificateRef certificateWithoutCommonName() {
  KeyHandle key(EVP_EC_gen("P-256"));
  X509Handle certificate(X509_new());
  if (!key || !certificate) return nullptr;
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarvo Inc."), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return nullptr;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return nullptr;
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return testing::createCertificateForTesting(bytes);
}

// The answers for what the product may be handed where its decision is the
// same either way:
// - diskrep.cpp, DiskRep::bestGuess: a folder is a bundle
//   (BundleDiskRep: errSecCSBadBundleFormat when it is none); any other
//   file, an empty one included, is a plain file (FileDiskRep), unsigned;
// - SecCertificate.c, SecCertificateCopyCommonName: errSecParam for no
//   certificate, errSecInternal for a subject without a common name;
// - StaticCode.cpp: a CMS that cannot be read gives signing information
//   without certificates; without a requirement the chain's own root is an
//   implicit anchor.
TEST_F(PlatformRules, ResultCodesOfWhatTheProductMayMeet) {
  Owned<SecStaticCodeRef> code;
  const std::string folder = folder_.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(create(folder, code), errSecCSBadBundleFormat);
  EXPECT_EQ(code.get(), nullptr);

  const std::string empty = folder_.file("empty");
  testing::writeFile(empty, std::vector<std::uint8_t>{});
  Owned<SecStaticCodeRef> plain;
  ASSERT_EQ(create(empty, plain), errSecSuccess);
  EXPECT_TRUE(signerNames(plain.get()).empty());
  EXPECT_EQ(check(plain.get(), kAll), errSecCSUnsigned);

  const Owned<SecCertificateRef> nameless(certificateWithoutCommonName());
  ASSERT_TRUE(nameless);
  Owned<CFStringRef> name;
  EXPECT_EQ(SecCertificateCopyCommonName(nameless.get(), name.out()), errSecInternal);
  EXPECT_EQ(name.get(), nullptr);
  EXPECT_EQ(SecCertificateCopyCommonName(nullptr, name.out()), errSecParam);
  EXPECT_EQ(SecCertificateCopyCommonName(nullptr, nullptr), errSecParam);

  test_signer::MachOOptions broken;
  broken.slices.front().sign.signer = "leaf-tarvo";
  auto built = test_signer::buildMachO(broken);
  ASSERT_TRUE(built) << built.error;
  for (const test_signer::BlobLocation& blob : built.value->slices.front().blobs) {
    // The CMS after its blob wrapper's header: no DER at all any more.
    if (blob.slot == 0x10000) built.value->bytes[blob.offset + 8] = 0x00;
  }
  const std::string unreadable = folder_.file("unreadable-cms");
  ASSERT_TRUE(test_signer::writeFile(unreadable, built.value->bytes));
  Owned<SecStaticCodeRef> cms;
  ASSERT_EQ(create(unreadable, cms), errSecSuccess);
  EXPECT_TRUE(signerNames(cms.get()).empty());

  Owned<SecStaticCodeRef> untrusted;
  ASSERT_EQ(create(signedBy("untrusted", "leaf-untrusted"), untrusted), errSecSuccess);
  EXPECT_EQ(check(untrusted.get(), kAll), errSecSuccess);
  EXPECT_EQ(check(untrusted.get(), kAll, "anchor trusted"), errSecCSReqFailed);
}

}  // namespace
}  // namespace platform::security
