#include "platform/security/verifier/sec_code.h"

#include <gtest/gtest.h>

#include "platform/security/verifier/testing/signature_test_files.h"
#include "tests/support/signer/pki.h"
#include "tests/support/signer/test_signer.h"
#include "vocabulary/hex_text.h"

namespace platform::security {
namespace {

using testing::fixturePath;
using testing::TemporaryFolder;

constexpr SecCSFlags kAll = kSecCSCheckAllArchitectures;
constexpr SecCSFlags kPrimaryOnly = kSecCSDefaultFlags;

SecStaticCodeRef open(const std::string& path, const TrustSettings& trust = TrustSettings{}) {
  SecStaticCodeRef code;
  EXPECT_EQ(SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, trust, code), kSecStatusSuccess)
      << path;
  return code;
}

// Status of the validity check of `code` against `text`.
OSStatus check(const SecStaticCode* code, SecCSFlags flags, const std::string& text) {
  SecRequirementRef requirement;
  RequirementError error;
  if (SecRequirementCreateWithString(text, kSecCSDefaultFlags, requirement, &error) !=
      kSecStatusSuccess) {
    ADD_FAILURE() << text << ": " << error.describe();
    return kSecStatusRequirementInvalid;
  }
  return SecStaticCodeCheckValidity(code, flags, requirement.get());
}

std::string hashText(const std::vector<std::uint8_t>& bytes) {
  return "H\"" + validator::hexText(bytes) + "\"";
}

constexpr char kSentryX86Requirement[] =
    "identifier \"sentry-cli-Darwin-universal\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
    "\"97JCY7859U\"";

struct RequirementCase {
  std::string text;
  OSStatus allSlices;
  OSStatus primarySlice;
};

TEST(SecRequirementOnRealFixture, ClausesDecideOverEveryCheckedSlice) {
  const SecStaticCodeRef code = open(fixturePath("sentry-cli-universal"));
  ASSERT_TRUE(code);
  SecSigningInformationRef information;
  ASSERT_EQ(SecCodeCopySigningInformation(code.get(), kSecCSDefaultFlags, information),
            kSecStatusSuccess);
  const OSStatus ok = kSecStatusSuccess;
  const OSStatus failed = kSecStatusRequirementFailed;
  const std::vector<RequirementCase> cases = {
      {kSentryX86Requirement, failed, ok},
      {"anchor apple generic and certificate leaf[subject.CN] = \"Developer ID Application: "
       "GetSentry LLC (97JCY7859U)\"",
       ok, ok},
      {"certificate leaf[subject.CN] = \"Developer ID Application: Tarvo Inc.\"", failed, failed},
      {"certificate leaf[subject.O] = \"GetSentry LLC\" and certificate leaf[subject.OU] = "
       "97JCY7859U",
       ok, ok},
      {"certificate 1[subject.CN] = \"Developer ID Certification Authority\"", ok, ok},
      {"certificate root[subject.CN] = \"Apple Root CA\"", ok, ok},
      {"certificate leaf[subject.CN] = \"Developer ID*\"", ok, ok},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13]", ok, ok},
      {"certificate leaf[field.1.2.840.113635.100.6.2.6]", failed, failed},
      {"certificate 1[field.1.2.840.113635.100.6.2.6]", ok, ok},
      {"anchor trusted and certificate root trusted", ok, ok},
      {"identifier \"sentry-cli-Darwin-universal\" or identifier \"sentry_cli-ea42622b8db2f843\"",
       ok, ok},
      {"identifier \"sentry_cli-ea42622b8db2f843\"", failed, failed},
      {"! identifier \"sentry-cli-Darwin-universal\"", failed, failed},
      {"! identifier \"other\"", ok, ok},
      {"cdhash " + hashText(information->cdhash), failed, ok},
      {"notarized", failed, failed},
      {"! notarized", failed, failed},
      {"anchor apple", failed, failed},
  };
  for (const RequirementCase& c : cases) {
    EXPECT_EQ(check(code.get(), kAll, c.text), c.allSlices) << c.text;
    EXPECT_EQ(check(code.get(), kPrimaryOnly, c.text), c.primarySlice) << c.text;
  }
}

TEST(SecRequirementOnRealFixture, ForeignAppleRootsMakeNoAppleAnchor) {
  TrustSettings noApple;
  noApple.appleAnchorFingerprints.clear();
  noApple.useSystemTrustStore = false;
  SecStaticCodeRef code;
  ASSERT_EQ(SecStaticCodeCreateWithPath(fixturePath("sentry-cli-universal"), kSecCSDefaultFlags,
                                        noApple, code),
            kSecStatusSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(code.get(), kAll, nullptr), kSecStatusUntrusted);
}

TEST(SecSigningInformation, RealFixtureReportsItsChainLeafFirstAndItsDesignatedRequirement) {
  const SecStaticCodeRef code = open(fixturePath("sentry-cli-universal"));
  SecSigningInformationRef information;
  ASSERT_EQ(SecCodeCopySigningInformation(code.get(), kSecCSSigningInformation, information),
            kSecStatusSuccess);
  EXPECT_EQ(information->identifier, "sentry-cli-Darwin-universal");
  EXPECT_EQ(information->teamIdentifier, "97JCY7859U");
  EXPECT_EQ(information->cdhash.size(), 20u);
  EXPECT_EQ(information->designatedRequirement, kSentryX86Requirement);
  ASSERT_TRUE(information->certificates);
  std::vector<std::string> names;
  for (const SecCertificateRef& certificate : *information->certificates) {
    std::optional<std::string> name;
    ASSERT_EQ(SecCertificateCopyCommonName(certificate.get(), name), kSecStatusSuccess);
    names.push_back(name.value_or("(none)"));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Developer ID Application: GetSentry LLC (97JCY7859U)",
                                      "Developer ID Certification Authority", "Apple Root CA"}));

  // Certificates outlive the information they came from.
  const SecCertificateRef leaf = information->certificates->front();
  information.reset();
  std::optional<std::string> name;
  ASSERT_EQ(SecCertificateCopyCommonName(leaf.get(), name), kSecStatusSuccess);
  EXPECT_EQ(name, "Developer ID Application: GetSentry LLC (97JCY7859U)");
}

TEST(SecSigningInformation, CertificatesOnlyWhenAskedForAndPresent) {
  SecSigningInformationRef information;
  ASSERT_EQ(SecCodeCopySigningInformation(open(fixturePath("sentry-cli-universal")).get(),
                                          kSecCSDefaultFlags, information),
            kSecStatusSuccess);
  EXPECT_FALSE(information->certificates);

  ASSERT_EQ(SecCodeCopySigningInformation(open(fixturePath("7za-arm64-adhoc")).get(),
                                          kSecCSSigningInformation, information),
            kSecStatusSuccess);
  EXPECT_EQ(information->identifier, "7za");
  EXPECT_FALSE(information->certificates);
  EXPECT_FALSE(information->designatedRequirement);

  ASSERT_EQ(SecCodeCopySigningInformation(open(fixturePath("7za-x86_64-unsigned")).get(),
                                          kSecCSSigningInformation, information),
            kSecStatusSuccess);
  EXPECT_FALSE(information->certificates);
}

TEST(SecStatusCodes, EachFailureHasItsOwnNonzeroStatus) {
  TemporaryFolder folder;
  testing::writeFile(folder.path("text"), {'h', 'e', 'l', 'l', 'o'});
  SecStaticCodeRef code;
  const TrustSettings trust;
  EXPECT_EQ(SecStaticCodeCreateWithPath(folder.path("absent"), kSecCSDefaultFlags, trust, code),
            kSecStatusFileUnreadable);
  EXPECT_EQ(SecStaticCodeCreateWithPath(folder.path("text"), kSecCSDefaultFlags, trust, code),
            kSecStatusNotCode);
  EXPECT_FALSE(code);
  EXPECT_EQ(SecStaticCodeCreateWithPath(fixturePath("sentry-cli-universal"), 1, trust, code),
            kSecStatusInvalidFlags);

  EXPECT_EQ(
      SecStaticCodeCheckValidity(open(fixturePath("7za-x86_64-unsigned")).get(), kAll, nullptr),
      kSecStatusUnsigned);
  EXPECT_EQ(SecStaticCodeCheckValidity(open(fixturePath("7za-arm64-adhoc")).get(), kAll, nullptr),
            kSecStatusNoSigner);
  const SecStaticCodeRef sentry = open(fixturePath("sentry-cli-universal"));
  EXPECT_EQ(SecStaticCodeCheckValidity(sentry.get(), kAll, nullptr), kSecStatusSuccess);
  EXPECT_EQ(SecStaticCodeCheckValidity(sentry.get(), 2, nullptr), kSecStatusInvalidFlags);
  EXPECT_EQ(SecStaticCodeCheckValidity(nullptr, kAll, nullptr), kSecStatusMissingArgument);
  SecSigningInformationRef information;
  EXPECT_EQ(SecCodeCopySigningInformation(sentry.get(), 4, information), kSecStatusInvalidFlags);
  EXPECT_FALSE(information);
}

TEST(SecStatusCodes, MalformedRequirementIsRefusedWithItsPosition) {
  SecRequirementRef requirement;
  RequirementError error;
  EXPECT_EQ(
      SecRequirementCreateWithString("anchor trusted and", kSecCSDefaultFlags, requirement, &error),
      kSecStatusRequirementInvalid);
  EXPECT_FALSE(requirement);
  EXPECT_EQ(error.describe(), "expected a requirement clause at offset 18");
  EXPECT_EQ(SecRequirementCreateWithString("always", 1, requirement), kSecStatusInvalidFlags);
}

TEST(SecStatusCodes, FailedRequirementSaysWhichSlice) {
  const SecStaticCodeRef code = open(fixturePath("sentry-cli-universal"));
  SecRequirementRef requirement;
  ASSERT_EQ(SecRequirementCreateWithString(kSentryX86Requirement, kSecCSDefaultFlags, requirement),
            kSecStatusSuccess);
  std::string detail;
  EXPECT_EQ(SecStaticCodeCheckValidity(code.get(), kAll, requirement.get(), &detail),
            kSecStatusRequirementFailed);
  EXPECT_EQ(detail, "arm64: the code does not satisfy the requirement");
}

Sha256Fingerprint testRootFingerprint() {
  Sha256Fingerprint fingerprint{};
  auto root = test_signer::loadCertificate(test_signer::defaultPkiDirectory(), "test-root");
  unsigned int length = 0;
  if (root) X509_digest(root.value->get(), EVP_sha256(), fingerprint.data(), &length);
  return fingerprint;
}

std::string writeTestSigned(const TemporaryFolder& folder, const std::string& leaf,
                            const std::string& team) {
  test_signer::MachOOptions options;
  options.slices.front().sign.signer = leaf;
  options.slices.front().sign.teamId = team;
  const std::string path = folder.path(leaf);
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
  TemporaryFolder folder;
  const std::string path = writeTestSigned(folder, "leaf-tarvo", "T4RV0K3M9Q");
  TrustSettings asApple;
  asApple.appleAnchorFingerprints.push_back(testRootFingerprint());
  asApple.useSystemTrustStore = false;
  TrustSettings trustedOnly;
  trustedOnly.extraAnchorFingerprints.push_back(testRootFingerprint());
  trustedOnly.useSystemTrustStore = false;
  const SecStaticCodeRef apple = open(path, asApple);
  const SecStaticCodeRef trusted = open(path, trustedOnly);

  const OSStatus ok = kSecStatusSuccess;
  const OSStatus failed = kSecStatusRequirementFailed;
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
  TemporaryFolder folder;
  TrustSettings asApple;
  asApple.appleAnchorFingerprints.push_back(testRootFingerprint());
  const SecStaticCodeRef code =
      open(writeTestSigned(folder, "leaf-no-marker", "T4RV0K3M9Q"), asApple);
  EXPECT_EQ(check(code.get(), kAll, "certificate leaf[field.1.2.840.113635.100.6.1.13]"),
            kSecStatusRequirementFailed);
  EXPECT_EQ(check(code.get(), kAll, "certificate leaf[subject.OU] = T4RV0K3M9Q"),
            kSecStatusSuccess);
}

}  // namespace
}  // namespace platform::security
