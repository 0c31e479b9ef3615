// Our Security framework on Linux, through its C interface: statuses, the
// ownership of what it hands out, and requirements over real and test-signed
// code.

#include <Security/Security.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/corefoundation/cf_object.h"
#include "platform/security/framework_trust.h"
#include "platform/security/verifier/certificate_names.h"
#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/testing/signature_test_files.h"
#include "service/codesign/cf_owned.h"
#include "tests/support/test-signer/signer/pki.h"
#include "tests/support/test-signer/signer/test_signer.h"
#include "vocabulary/testing/fixture_file.h"
#include "vocabulary/testing/scratch_folder.h"
#include "vocabulary/hex_text.h"

namespace platform::security {
namespace {

namespace cf = platform::corefoundation;
using validator::testing::fixtureFile;
using validator::testing::ScratchFolder;

constexpr SecCSFlags kAll = kSecCSCheckAllArchitectures;
constexpr SecCSFlags kPrimaryOnly = kSecCSDefaultFlags;

template <typename Ref>
using Owned = validator::CFOwned<Ref>;

CFStringRef text(const std::string& value) {
  return CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8);
}

OSStatus create(const std::string& path, Owned<SecStaticCodeRef>& code) {
  Owned<CFStringRef> pathText(text(path));
  Owned<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.get(),
                                                    kCFURLPOSIXPathStyle, false));
  return SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out());
}

// Status of the validity check of `code` against `requirementText`.
OSStatus check(SecStaticCodeRef code, SecCSFlags flags, const std::string& requirementText) {
  Owned<CFStringRef> source(text(requirementText));
  Owned<SecRequirementRef> requirement;
  const OSStatus compiled =
      SecRequirementCreateWithString(source.get(), kSecCSDefaultFlags, requirement.out());
  if (compiled != errSecSuccess) {
    ADD_FAILURE() << requirementText << " does not compile: " << compiled;
    return compiled;
  }
  return SecStaticCodeCheckValidity(code, flags, requirement.get());
}

std::vector<std::string> certificateNames(SecStaticCodeRef code, SecCSFlags flags) {
  Owned<CFDictionaryRef> information;
  EXPECT_EQ(SecCodeCopySigningInformation(code, flags, information.out()), errSecSuccess);
  std::vector<std::string> names;
  if (!CFDictionaryContainsKey(information.get(), kSecCodeInfoCertificates)) return names;
  const void* value = CFDictionaryGetValue(information.get(), kSecCodeInfoCertificates);
  EXPECT_EQ(CFGetTypeID(value), CFArrayGetTypeID());
  const auto certificates = static_cast<CFArrayRef>(value);
  for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
    auto certificate =
        static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certificates, i)));
    Owned<CFStringRef> name;
    EXPECT_EQ(SecCertificateCopyCommonName(certificate, name.out()), errSecSuccess);
    names.push_back(name.get() == nullptr ? "(none)" : cf::textOf(name.get()));
  }
  return names;
}

// The cdhash requirement of the x86_64 slice.
std::string cdhashRequirementOf(const std::string& path) {
  std::unique_ptr<StaticCode> code;
  EXPECT_TRUE(StaticCode::createWithPath(path, code).ok());
  VerifyOptions options;
  options.allArchitectures = false;
  options.nativeCpuType = kCpuTypeX86_64;
  const SignatureReport report = code->signingInformation(options);
  EXPECT_TRUE(report.primarySlice);
  return "cdhash H\"" + validator::hexText(report.slices[*report.primarySlice].info.cdhash) + "\"";
}

constexpr char kSentryX86Requirement[] =
    "identifier \"sentry-cli-Darwin-universal\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
    "\"97JCY7859U\"";

// The answers with every slice checked, and with the one slice of the
// running CPU on an Intel Mac and on Apple silicon.
struct RequirementCase {
  std::string text;
  OSStatus allSlices;
  OSStatus onIntel;
  OSStatus onAppleSilicon;
};

TEST(SecRequirementOnRealFixture, ClausesDecideOverEveryCheckedSlice) {
  const std::string path = fixtureFile("sentry-cli-universal");
  Owned<SecStaticCodeRef> code;
  ASSERT_EQ(create(path, code), errSecSuccess);
  const OSStatus ok = errSecSuccess;
  const OSStatus failed = errSecCSReqFailed;
  const OSStatus undecidable = errSecCSReqUnsupported;
  const std::vector<RequirementCase> cases = {
      {kSentryX86Requirement, failed, ok, failed},
      {"anchor apple generic and certificate leaf[subject.CN] = \"Developer ID Application: "
       "GetSentry LLC (97JCY7859U)\"",
       ok, ok, ok},
      {"certificate leaf[subject.CN] = \"Developer ID Application: Tarvo Inc.\"", failed, failed,
       failed},
      {"certificate leaf[subject.O] = \"GetSentry LLC\" and certificate leaf[subject.OU] = "
       "97JCY7859U",
       ok, ok, ok},
      {"certificate 1[subject.CN] = \"Developer ID Certification Authority\"", ok, ok, ok},
      {"certificate root[subject.CN] = \"Apple Root CA\"", ok, ok, ok},
      {"certificate leaf[subject.CN] = \"Developer ID*\"", ok, ok, ok},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13]", ok, ok, ok},
      {"certificate leaf[field.1.2.840.113635.100.6.2.6]", failed, failed, failed},
      {"certificate 1[field.1.2.840.113635.100.6.2.6]", ok, ok, ok},
      {"anchor trusted and certificate root trusted", ok, ok, ok},
      {"identifier \"sentry-cli-Darwin-universal\" or identifier \"sentry_cli-ea42622b8db2f843\"",
       ok, ok, ok},
      {"identifier \"sentry_cli-ea42622b8db2f843\"", failed, failed, ok},
      {"! identifier \"sentry-cli-Darwin-universal\"", failed, failed, ok},
      {"! identifier \"other\"", ok, ok, ok},
      {cdhashRequirementOf(path), failed, ok, failed},
      {"notarized", undecidable, undecidable, undecidable},
      {"! notarized", undecidable, undecidable, undecidable},
      {"anchor apple", undecidable, undecidable, undecidable},
  };
  for (const RequirementCase& c : cases) {
    EXPECT_EQ(check(code.get(), kAll, c.text), c.allSlices) << c.text;
    for (const auto& [cpu, expected] :
         {std::pair{kCpuTypeX86_64, c.onIntel}, std::pair{kCpuTypeArm64, c.onAppleSilicon}}) {
      const ScopedFrameworkCpuForTesting running(cpu);
      Owned<SecStaticCodeRef> opened;
      ASSERT_EQ(create(path, opened), errSecSuccess);
      EXPECT_EQ(check(opened.get(), kPrimaryOnly, c.text), expected) << c.text << " on " << cpu;
    }
  }
}

TEST(SecRequirementOnRealFixture, ForeignAppleRootsMakeNoAppleAnchor) {
  TrustSettings noApple;
  noApple.appleAnchorFingerprints.clear();
  noApple.useSystemTrustStore = false;
  const ScopedFrameworkTrustForTesting trust(noApple);
  Owned<SecStaticCodeRef> code;
  ASSERT_EQ(create(fixtureFile("sentry-cli-universal"), code), errSecSuccess);
  // Without a requirement the chain's own root is an implicit anchor.
  EXPECT_EQ(SecStaticCodeCheckValidity(code.get(), kAll, nullptr), errSecSuccess);
  EXPECT_EQ(check(code.get(), kAll, "anchor apple generic"), errSecCSReqFailed);
  EXPECT_EQ(check(code.get(), kAll, "anchor trusted"), errSecCSReqFailed);
}

TEST(SecSigningInformation, RealFixtureListsItsChainLeafFirstOnlyWhenAskedFor) {
  Owned<SecStaticCodeRef> code;
  ASSERT_EQ(create(fixtureFile("sentry-cli-universal"), code), errSecSuccess);
  EXPECT_EQ(certificateNames(code.get(), kSecCSSigningInformation),
            (std::vector<std::string>{"Developer ID Application: GetSentry LLC (97JCY7859U)",
                                      "Developer ID Certification Authority", "Apple Root CA"}));
  EXPECT_TRUE(certificateNames(code.get(), kSecCSDefaultFlags).empty());

  Owned<SecStaticCodeRef> adHoc;
  ASSERT_EQ(create(fixtureFile("7za-arm64-adhoc"), adHoc), errSecSuccess);
  EXPECT_TRUE(certificateNames(adHoc.get(), kSecCSSigningInformation).empty());
  Owned<SecStaticCodeRef> unsignedCode;
  ASSERT_EQ(create(fixtureFile("7za-x86_64-unsigned"), unsignedCode), errSecSuccess);
  EXPECT_TRUE(certificateNames(unsignedCode.get(), kSecCSSigningInformation).empty());
}

TEST(SecSigningInformation, EveryObjectHandedOutIsGivenBackByItsOwner) {
  const long before = cf::liveObjectCount();
  {
    Owned<SecStaticCodeRef> code;
    ASSERT_EQ(create(fixtureFile("sentry-cli-universal"), code), errSecSuccess);
    Owned<CFDictionaryRef> information;
    ASSERT_EQ(SecCodeCopySigningInformation(code.get(), kSecCSSigningInformation,
                                            information.out()),
              errSecSuccess);
    const auto certificates = static_cast<CFArrayRef>(
        CFDictionaryGetValue(information.get(), kSecCodeInfoCertificates));
    ASSERT_NE(certificates, nullptr);
    // Got, not copied: the dictionary keeps the only reference.
    EXPECT_EQ(cf::retainCountOf(certificates), 1);
    // A certificate retained by its user outlives the information it came from.
    auto leaf = static_cast<SecCertificateRef>(
        const_cast<void*>(CFArrayGetValueAtIndex(certificates, 0)));
    CFRetain(leaf);
    Owned<SecCertificateRef> heldLeaf(leaf);
    CFRelease(information.get());
    *information.out() = nullptr;  // given back by hand: the leaf must outlive it
    Owned<CFStringRef> name;
    ASSERT_EQ(SecCertificateCopyCommonName(heldLeaf.get(), name.out()), errSecSuccess);
    EXPECT_EQ(cf::textOf(name.get()), "Developer ID Application: GetSentry LLC (97JCY7859U)");
  }
  EXPECT_EQ(cf::liveObjectCount(), before);
}

TEST(SecStatusCodes, EachFailureHasItsDocumentedStatus) {
  ScratchFolder folder;
  testing::writeFile(folder.file("text"), {'h', 'e', 'l', 'l', 'o'});
  Owned<SecStaticCodeRef> code;
  EXPECT_EQ(create(folder.file("absent"), code), errSecCSStaticCodeNotFound);
  EXPECT_EQ(code.get(), nullptr);
  Owned<CFStringRef> sentryPath(text(fixtureFile("sentry-cli-universal")));
  Owned<CFURLRef> sentryUrl(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, sentryPath.get(),
                                                          kCFURLPOSIXPathStyle, false));
  EXPECT_EQ(SecStaticCodeCreateWithPath(sentryUrl.get(), 1, code.out()), errSecCSInvalidFlags);
  EXPECT_EQ(SecStaticCodeCreateWithPath(nullptr, kSecCSDefaultFlags, code.out()),
            errSecCSObjectRequired);
  EXPECT_EQ(SecStaticCodeCreateWithPath(sentryUrl.get(), kSecCSDefaultFlags, nullptr),
            errSecCSObjectRequired);

  Owned<SecStaticCodeRef> unsignedCode;
  ASSERT_EQ(create(fixtureFile("7za-x86_64-unsigned"), unsignedCode), errSecSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(unsignedCode.get(), kAll, nullptr), errSecCSUnsigned);
  Owned<SecStaticCodeRef> sentry;
  ASSERT_EQ(create(fixtureFile("sentry-cli-universal"), sentry), errSecSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(sentry.get(), kAll, nullptr), errSecSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(sentry.get(), kSecCSSigningInformation, nullptr),
            errSecCSInvalidFlags);
  EXPECT_EQ(SecStaticCodeCheckValidity(nullptr, kAll, nullptr), errSecCSObjectRequired);
  Owned<CFDictionaryRef> information;
  EXPECT_EQ(SecCodeCopySigningInformation(sentry.get(), kSecCSDoNotValidateResources,
                                          information.out()),
            errSecCSInvalidFlags);
  EXPECT_EQ(information.get(), nullptr);
}

// Any file is code to the framework; one that is no Mach-O carries no
// signature. An intact ad hoc signature is valid, and only a requirement
// that asks for a signer refuses it.
TEST(SecStatusCodes, FilesWithoutASignerAreCodeThatRequirementsDecideOn) {
  ScratchFolder folder;
  testing::writeFile(folder.file("text"), {'h', 'e', 'l', 'l', 'o'});
  Owned<SecStaticCodeRef> text;
  ASSERT_EQ(create(folder.file("text"), text), errSecSuccess);
  EXPECT_TRUE(certificateNames(text.get(), kSecCSSigningInformation).empty());
  EXPECT_EQ(SecStaticCodeCheckValidity(text.get(), kAll, nullptr), errSecCSUnsigned);

  Owned<SecStaticCodeRef> adHoc;
  ASSERT_EQ(create(fixtureFile("7za-arm64-adhoc"), adHoc), errSecSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(adHoc.get(), kAll, nullptr), errSecSuccess);
  EXPECT_EQ(check(adHoc.get(), kAll, "identifier \"7za\""), errSecSuccess);
  EXPECT_EQ(check(adHoc.get(), kAll, "anchor apple generic"), errSecCSReqFailed);
  EXPECT_EQ(check(adHoc.get(), kAll, "anchor trusted"), errSecCSReqFailed);

  test_signer::MachOOptions tampered;
  tampered.slices.front().sign.kind = test_signer::SignatureKind::kAdhoc;
  tampered.slices.front().sign.faults.tamperedPage = 1;
  auto built = test_signer::buildMachO(tampered);
  ASSERT_TRUE(built) << built.error;
  test_signer::writeFile(folder.file("tampered"), built.value->bytes);
  Owned<SecStaticCodeRef> broken;
  ASSERT_EQ(create(folder.file("tampered"), broken), errSecSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(broken.get(), kAll, nullptr), errSecCSSignatureFailed);
}

TEST(SecStatusCodes, MalformedRequirementIsRefused) {
  Owned<SecRequirementRef> requirement;
  Owned<CFStringRef> incomplete(text("anchor trusted and"));
  EXPECT_EQ(SecRequirementCreateWithString(incomplete.get(), kSecCSDefaultFlags, requirement.out()),
            errSecCSReqInvalid);
  EXPECT_EQ(requirement.get(), nullptr);
  Owned<CFStringRef> always(text("always"));
  EXPECT_EQ(SecRequirementCreateWithString(always.get(), 1, requirement.out()),
            errSecCSInvalidFlags);
  EXPECT_EQ(SecRequirementCreateWithString(nullptr, kSecCSDefaultFlags, requirement.out()),
            errSecCSObjectRequired);
}

Sha256Fingerprint testRootFingerprint() {
  auto root = test_signer::loadCertificate(test_signer::defaultPkiDirectory(), "test-root");
  return root ? sha256FingerprintOf(root.value->get()) : Sha256Fingerprint{};
}

std::string writeTestSigned(const ScratchFolder& folder, const std::string& leaf,
                            const std::string& team) {
  test_signer::MachOOptions options;
  options.slices.front().sign.signer = leaf;
  options.slices.front().sign.teamId = team;
  const std::string path = folder.file(leaf);
  auto built = test_signer::buildMachO(options);
  EXPECT_TRUE(built) << built.error;
  if (built) test_signer::writeFile(path, built.value->bytes);
  return path;
}

struct TrustCase {
  const char* text;
  OSStatus testRootIsApple;
  OSStatus testRootTrustedOnly;
};

TEST(SecRequirementOnTestSignedFiles, AnchorClausesFollowTheTrustSettings) {
  ScratchFolder folder;
  const std::string path = writeTestSigned(folder, "leaf-tarvo", "T4RV0K3M9Q");
  TrustSettings asApple;
  asApple.appleAnchorFingerprints.push_back(testRootFingerprint());
  asApple.useSystemTrustStore = false;
  TrustSettings trustedOnly;
  trustedOnly.extraAnchorFingerprints.push_back(testRootFingerprint());
  trustedOnly.useSystemTrustStore = false;
  // A code object keeps the trust that was in place when it was created.
  Owned<SecStaticCodeRef> apple;
  Owned<SecStaticCodeRef> trusted;
  {
    const ScopedFrameworkTrustForTesting scope(asApple);
    ASSERT_EQ(create(path, apple), errSecSuccess);
  }
  {
    const ScopedFrameworkTrustForTesting scope(trustedOnly);
    ASSERT_EQ(create(path, trusted), errSecSuccess);
  }

  const OSStatus ok = errSecSuccess;
  const OSStatus failed = errSecCSReqFailed;
  const TrustCase cases[] = {
      {"anchor apple generic", ok, failed},
      {"anchor trusted", ok, ok},
      {"certificate root trusted", ok, ok},
      {"anchor trusted and anchor apple generic and certificate leaf[subject.CN] = \"Developer ID "
       "Application: Tarvo Inc. (T4RV0K3M9Q)\"",
       ok, failed},
      {"anchor trusted and certificate leaf[subject.CN] = \"Developer ID Application: Tarvo Inc. "
       "(T4RV0K3M9Q)\"",
       ok, ok},
      {"identifier \"com.tarvo.vesk\" and certificate leaf[subject.OU] = \"T4RV0K3M9Q\"", ok, ok},
      {"certificate 1[subject.CN] = \"Tarvo Test Developer ID CA\" and certificate "
       "root[subject.CN] = \"Tarvo Test Root CA\"",
       ok, ok},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
       "1[field.1.2.840.113635.100.6.2.6]",
       ok, ok},
      {"anchor apple generic or anchor trusted", ok, ok},
  };
  for (const TrustCase& c : cases) {
    EXPECT_EQ(check(apple.get(), kAll, c.text), c.testRootIsApple) << c.text;
    EXPECT_EQ(check(trusted.get(), kAll, c.text), c.testRootTrustedOnly) << c.text;
  }
}

TEST(SecRequirementOnTestSignedFiles, LeafWithoutTheMarkerFailsTheDeveloperIdClause) {
  ScratchFolder folder;
  TrustSettings asApple;
  asApple.appleAnchorFingerprints.push_back(testRootFingerprint());
  const ScopedFrameworkTrustForTesting scope(asApple);
  Owned<SecStaticCodeRef> code;
  ASSERT_EQ(create(writeTestSigned(folder, "leaf-no-marker", "T4RV0K3M9Q"), code), errSecSuccess);
  EXPECT_EQ(check(code.get(), kAll, "certificate leaf[field.1.2.840.113635.100.6.1.13]"),
            errSecCSReqFailed);
  EXPECT_EQ(check(code.get(), kAll, "certificate leaf[subject.OU] = T4RV0K3M9Q"), errSecSuccess);
}

TEST(SecTrust, TheBuildsAnchorsAreTheRealApplesByDefault) {
  const TrustSettings trust = frameworkTrustSettings();
  EXPECT_EQ(trust.appleAnchorFingerprints.size(), 3u);
  EXPECT_TRUE(trust.useSystemTrustStore);
}

}  // namespace
}  // namespace platform::security
