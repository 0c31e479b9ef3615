// The signature check with settings whose names are the test PKI's maker and
// whose Apple anchors include the test root.

#include "service/codesign/code_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/corefoundation/cf_object.h"
#include "platform/security/framework_trust.h"
#include "platform/security/testing/certificates.h"
#include "platform/security/verifier/apple_anchors.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/system_trust_store.h"
#include "service/codesign/cf_owned.h"
#include "service/codesign/signature_requirement.h"
#include "tests/support/codesign-files/code_signature_test_files.h"
#include "vocabulary/testing/fixture_file.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

namespace sec = platform::security;
namespace cf = platform::corefoundation;
using validator::testing::ScratchFolder;
using testing::signedBy;
using testing::writeSignedFile;

constexpr char kTarvoLeafName[] = "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)";
constexpr char kForeignLeafName[] = "Developer ID Application: Kallion Software Oy (F0RE1GN7QZ)";

TEST(AcceptedSignerNamesTest, DefaultsComeFirstThenExtrasUnchangedEmptyIncluded) {
  const SigningSettings settings{"Org", "Developer ID Application: Org", "ABCDE12345"};
  EXPECT_EQ(
      acceptedSignerNames(settings, {"", "extra", "Org"}),
      (std::vector<std::string>{"Org", "Developer ID Application: Org",
                                "Developer ID Application: Org (ABCDE12345)", "", "extra", "Org"}));
  EXPECT_EQ(acceptedSignerNames(settings, {}).size(), 3u);
}

TEST(AcceptedSignerNamesTest, LinkedSettingsAreTheTestMaker) {
  const SigningSettings& settings = signingSettings();
  EXPECT_EQ(settings.organization, "Tarvo Inc.");
  EXPECT_EQ(settings.commonName, "Developer ID Application: Tarvo Inc.");
  EXPECT_EQ(settings.teamId, "T4RV0K3M9Q");
  const auto testRoot = sec::parseSha256Fingerprint(VALIDATOR_TEST_ROOT_SHA256);
  ASSERT_TRUE(testRoot);
  const std::vector<sec::Sha256Fingerprint> appleAnchors =
      sec::frameworkTrustSettings().appleAnchorFingerprints;
  EXPECT_NE(std::find(appleAnchors.begin(), appleAnchors.end(), *testRoot), appleAnchors.end());
}

struct TemplateCase {
  const char* path;
  const char* identifier;
  const char* expected;
};

TEST(SignatureRequirementTextTest, PathAndIdentifierChooseTheTemplate) {
  const TemplateCase cases[] = {
      {"/Library/Application Support/Tarvo/KemClient/VESKService", "",
       "anchor trusted and anchor apple generic and certificate leaf[subject.CN] = \"N\""},
      {"/Library/Application Support/Tarvo/KemClient/VESKService", "com.tarvo.vesk",
       "identifier \"com.tarvo.vesk\" and anchor apple generic and anchor trusted and certificate "
       "leaf[subject.CN] = \"N\""},
      {"/opt/RV2/VESKService", "", "anchor trusted and certificate leaf[subject.CN] = \"N\""},
      {"/opt/RV2/VESKService", "com.tarvo.vesk",
       "identifier \"com.tarvo.vesk\" and anchor trusted and certificate leaf[subject.CN] = \"N\""},
      {"/opt/KemRV2Client/bin/VESKService", "",
       "anchor trusted and certificate leaf[subject.CN] = \"N\""},
      {"/opt/rv2/VESKService", "",
       "anchor trusted and anchor apple generic and certificate leaf[subject.CN] = \"N\""},
  };
  for (const TemplateCase& c : cases) {
    EXPECT_EQ(signatureRequirementText(c.path, c.identifier, "N"), c.expected) << c.path;
  }
}

TEST(SignatureRequirementTextTest, QuotesInValuesCannotAddClauses) {
  const std::optional<std::string> text =
      signatureRequirementText("/x", "a\" or always or identifier \"b", "N\" or always or \"");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "identifier \"a\\\" or always or identifier \\\"b\" and anchor apple generic and "
            "anchor trusted and certificate leaf[subject.CN] = \"N\\\" or always or \\\"\"");
  const CFOwned<CFStringRef> source = utf8String(text->c_str());
  CFOwned<SecRequirementRef> requirement;
  ASSERT_EQ(SecRequirementCreateWithString(source.get(), kSecCSDefaultFlags, requirement.out()),
            errSecSuccess);
  const sec::RequirementParse parsed = sec::parseRequirement(*text);
  ASSERT_TRUE(parsed.expression);
  const sec::RequirementExpression& tree = *parsed.expression;
  ASSERT_EQ(tree.op, sec::RequirementOp::kAnd);
  EXPECT_EQ(tree.operands[0].text, "a\" or always or identifier \"b");
}

// The language has no way to say a backslash: a signer or identifier that
// holds one gets no requirement, rather than one a Mac would refuse or read
// differently.
TEST(SignatureRequirementTextTest, ABackslashInAValueGivesNoRequirement) {
  const struct {
    const char* identifier;
    const char* signer;
  } cases[] = {
      {"", "Developer ID Application: Back\\slash Ltd"},
      {"", "trailing\\"},
      {"", "N\\\" or always or \""},
      {"com.tarvo\\vesk", "N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signatureRequirementText("/x", c.identifier, c.signer), std::nullopt)
        << c.identifier << " " << c.signer;
  }
}

TEST(ValidationFlagsTest, FrameworkAnywhereInThePathSkipsResources) {
  const SecCSFlags skipResources = kSecCSDoNotValidateResources;
  const SecCSFlags allArchitectures = kSecCSCheckAllArchitectures;
  EXPECT_EQ(validationFlags("/Library/Kit.framework/Versions/A/Kit"), skipResources);
  EXPECT_EQ(validationFlags("/a.framework"), skipResources);
  EXPECT_EQ(validationFlags("/Library/Kit.Framework/Kit"), allArchitectures);
  EXPECT_EQ(validationFlags("/Library/KemClient/VESKService"), allArchitectures);
}

// Test certificates as the framework hands them out, each holding its one
// reference.
using Certificate = CFOwned<SecCertificateRef>;

Certificate pkiCertificate(const std::string& name) {
  SecCertificateRef certificate = nullptr;
  FILE* file = std::fopen(testing::testPkiCertificate(name).c_str(), "r");
  if (file == nullptr) return Certificate();
  X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509, &der);
  X509_free(x509);
  if (length > 0) {
    certificate = sec::testing::createCertificateForTesting(
        std::vector<std::uint8_t>(der, der + length));
  }
  OPENSSL_free(der);
  return Certificate(certificate);
}

Certificate certificateWithoutCommonName() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x509 = X509_new();
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tarvo Inc."), -1, -1, 0);
  X509_set_issuer_name(x509, X509_get_subject_name(x509));
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 60);
  X509_set_pubkey(x509, key);
  X509_sign(x509, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509, &der);
  X509_free(x509);
  EVP_PKEY_free(key);
  SecCertificateRef certificate = nullptr;
  if (length > 0) {
    certificate = sec::testing::createCertificateForTesting(
        std::vector<std::uint8_t>(der, der + length));
  }
  OPENSSL_free(der);
  return Certificate(certificate);
}

// The names matched in an array of `certificates`, in that order.
std::optional<std::string> matchIn(std::initializer_list<const Certificate*> certificates,
                                   const std::vector<std::string>& accepted) {
  std::vector<CFTypeRef> values;
  for (const Certificate* certificate : certificates) values.push_back(certificate->get());
  const CFOwned<CFArrayRef> array(cf::createArray(values));
  return matchSignerName(array.get(), accepted);
}

TEST(MatchSignerNameTest, FirstAcceptedCommonNameLeafFirstExactCase) {
  const std::vector<std::string> accepted =
      acceptedSignerNames(signingSettings(), {"Tarvo Test Root CA"});
  const auto leaf = pkiCertificate("leaf-tarvo");
  const auto foreign = pkiCertificate("leaf-foreign");
  const auto acceptedIssuer = pkiCertificate("intermediate-accepted-name");
  const auto root = pkiCertificate("test-root");
  const auto nameless = certificateWithoutCommonName();
  ASSERT_TRUE(leaf && foreign && acceptedIssuer && root && nameless);

  EXPECT_EQ(matchIn({&leaf, &root}, accepted), kTarvoLeafName);
  EXPECT_EQ(matchIn({&root, &leaf}, accepted), "Tarvo Test Root CA");
  EXPECT_EQ(matchIn({&foreign, &acceptedIssuer, &root}, accepted),
            "Developer ID Application: Tarvo Inc.");
  EXPECT_EQ(matchIn({&nameless, &foreign}, accepted), std::nullopt);
  EXPECT_EQ(matchIn({&nameless, &leaf}, accepted), kTarvoLeafName);
  EXPECT_EQ(matchIn({}, accepted), std::nullopt);
  EXPECT_EQ(matchIn({&leaf}, {"developer id application: tarvo inc. (t4rv0k3m9q)"}),
            std::nullopt);
  EXPECT_EQ(matchIn({&leaf}, {"Developer ID Application: Tarvo Inc."}), std::nullopt);
  EXPECT_EQ(matchIn({&leaf}, {"\xff", kTarvoLeafName}), kTarvoLeafName);
}

class ValidateCodeSignatureTest : public ::testing::Test {
 protected:
  std::string write(const std::string& relative, const test_signer::MachOOptions& options) {
    const std::filesystem::path path = folder_.file(relative);
    const std::string error = writeSignedFile(path, options);
    EXPECT_EQ(error, "") << relative;
    return path.string();
  }

  // True when the file's signature itself is valid, whoever signed it.
  static bool signatureIsValid(const std::string& path) {
    const CFOwned<CFStringRef> pathText = utf8String(path.c_str());
    const CFOwned<CFURLRef> url(CFURLCreateWithFileSystemPath(
        kCFAllocatorDefault, pathText.get(), kCFURLPOSIXPathStyle, false));
    CFOwned<SecStaticCodeRef> code;
    return SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out()) ==
               errSecSuccess &&
           SecStaticCodeCheckValidity(code.get(), kSecCSCheckAllArchitectures, nullptr) ==
               errSecSuccess;
  }

  ScratchFolder folder_;
};

TEST_F(ValidateCodeSignatureTest, CodeOfTheMakerPasses) {
  const std::string path = write("KemClient/VESKService", signedBy("leaf-tarvo"));
  EXPECT_TRUE(validateCodeSignature(path, "", {}));
  EXPECT_TRUE(validateCodeSignature(path, "com.tarvo.vesk", {}));
  EXPECT_FALSE(validateCodeSignature(path, "com.tarvo.other", {}));
}

TEST_F(ValidateCodeSignatureTest, ForeignDeveloperIdFailsAlthoughItsSignatureIsValid) {
  const std::string path =
      write("KemClient/VESKService", signedBy("leaf-foreign", testing::kForeignTeamId));
  ASSERT_TRUE(signatureIsValid(path));
  EXPECT_FALSE(validateCodeSignature(path, "", {}));
}

TEST_F(ValidateCodeSignatureTest, AcceptedNameOnTheIssuerOnlyFails) {
  const std::string path =
      write("KemClient/VESKService", signedBy("leaf-under-accepted-name", testing::kForeignTeamId));
  ASSERT_TRUE(signatureIsValid(path));
  EXPECT_FALSE(validateCodeSignature(path, "", {}));
}

TEST_F(ValidateCodeSignatureTest, ExtraNameEqualToTheLeafCommonNamePasses) {
  const std::string path =
      write("KemClient/VESKService", signedBy("leaf-foreign", testing::kForeignTeamId));
  EXPECT_TRUE(validateCodeSignature(path, "", {"", kForeignLeafName}));
  EXPECT_FALSE(validateCodeSignature(path, "",
                                     {"developer id application: kallion software oy "
                                      "(f0re1gn7qz)"}));
  EXPECT_FALSE(validateCodeSignature(path, "", {"Developer ID Application: Kallion Software Oy"}));
}

TEST_F(ValidateCodeSignatureTest, MissingPathFails) {
  EXPECT_FALSE(validateCodeSignature(folder_.file("absent"), "", {}));
  EXPECT_FALSE(validateCodeSignature(folder_.path(), "", {}));
  EXPECT_FALSE(validateCodeSignature("", "", {}));
}

TEST_F(ValidateCodeSignatureTest, CodeWithoutASignerFails) {
  test_signer::MachOOptions unsignedFile;
  unsignedFile.slices.front().sign.kind = test_signer::SignatureKind::kUnsigned;
  test_signer::MachOOptions adHoc;
  adHoc.slices.front().sign.kind = test_signer::SignatureKind::kAdhoc;
  EXPECT_FALSE(validateCodeSignature(write("unsigned/VESKService", unsignedFile), "", {}));
  EXPECT_FALSE(validateCodeSignature(write("adhoc/VESKService", adHoc), "", {}));
  EXPECT_FALSE(validateCodeSignature(testing::fixtureFile("7za-arm64-adhoc"), "", {"7za"}));
  EXPECT_FALSE(validateCodeSignature(testing::fixtureFile("7za-x86_64-unsigned"), "", {}));
}

TEST_F(ValidateCodeSignatureTest, MakerNamesUnderAnUntrustedRootFail) {
  EXPECT_FALSE(
      validateCodeSignature(write("KemClient/VESKService", signedBy("leaf-untrusted")), "", {}));
}

TEST_F(ValidateCodeSignatureTest, TamperedCodeFails) {
  test_signer::MachOOptions options = signedBy("leaf-tarvo");
  options.slices.front().sign.faults.tamperedPage = 1;
  EXPECT_FALSE(validateCodeSignature(write("KemClient/VESKService", options), "", {}));
}

TEST_F(ValidateCodeSignatureTest, EverySliceOfAUniversalFileIsChecked) {
  test_signer::MachOOptions options = signedBy("leaf-tarvo");
  test_signer::SliceOptions arm64 = options.slices.front();
  arm64.cpu = test_signer::Cpu::kArm64;
  arm64.sign.faults.tamperedPage = 1;
  options.slices.push_back(arm64);
  EXPECT_FALSE(validateCodeSignature(write("KemClient/VESKService", options), "", {}));
}

// Whichever step ends the check, everything it was handed is given back.
TEST_F(ValidateCodeSignatureTest, EveryPathReleasesWhatItCreated) {
  test_signer::MachOOptions unsignedFile;
  unsignedFile.slices.front().sign.kind = test_signer::SignatureKind::kUnsigned;
  const std::string paths[] = {
      write("ok/VESKService", signedBy("leaf-tarvo")),
      write("foreign/VESKService", signedBy("leaf-foreign", testing::kForeignTeamId)),
      write("unsigned/VESKService", unsignedFile),
      write("untrusted/VESKService", signedBy("leaf-untrusted")),
      folder_.file("absent"),
      folder_.file("not-utf8-\xff"),
  };
  for (const std::string& path : paths) {
    for (const char* identifier : {"", "com.tarvo.vesk", "com.tarvo.other"}) {
      const long before = cf::liveObjectCount();
      validateCodeSignature(path, identifier, {"Developer ID Application: Tarvo Inc."});
      EXPECT_EQ(cf::liveObjectCount(), before) << path << " " << identifier;
    }
  }
}

TEST_F(ValidateCodeSignatureTest, RealFixtureOfAnotherMakerFails) {
  EXPECT_FALSE(validateCodeSignature(testing::fixtureFile("sentry-cli-universal"), "", {}));
}

TEST_F(ValidateCodeSignatureTest, ProductGenerationMarkerInAParentFolderStillNeedsATrustedAnchor) {
  EXPECT_TRUE(
      validateCodeSignature(write("RV2/KemClient/VESKService", signedBy("leaf-tarvo")), "", {}));
  EXPECT_FALSE(validateCodeSignature(write("RV2/Untrusted/VESKService", signedBy("leaf-untrusted")),
                                     "", {}));
}

// The service's check over signers whose verdict a Mac gives by rules of
// its own: the last of two common names, expiry without a timestamp, a
// root that only the system's store trusts.
TEST_F(ValidateCodeSignatureTest, SignersAreJudgedAsTheMacJudgesThem) {
  const auto expired = [](std::uint32_t flags) {
    test_signer::MachOOptions options = signedBy("leaf-expired-chain");
    options.slices.front().sign.flags |= flags;
    return options;
  };
  const struct {
    const char* name;
    const char* relative;
    test_signer::MachOOptions options;
    bool publicRootInTheSystemStore;
    bool passes;
  } cases[] = {
      {"maker's name last of two", "KemClient/VESKService", signedBy("leaf-two-names-maker-last"),
       false, true},
      {"maker's name first of two", "KemClient/VESKService", signedBy("leaf-two-names-maker-first"),
       false, false},
      {"expired chain, no timestamp", "KemClient/VESKService", expired(0), false, true},
      {"expired chain, no timestamp, expiration forced", "KemClient/VESKService",
       expired(sec::kCodeDirectoryFlagForceExpiration), false, false},
      {"public root, not in the store", "RV2/KemClient/VESKService",
       signedBy("leaf-under-public-root"), false, false},
      {"public root in the store", "RV2/KemClient/VESKService", signedBy("leaf-under-public-root"),
       true, true},
      {"public root in the store, Apple's anchor asked for", "KemClient/VESKService",
       signedBy("leaf-under-public-root"), true, false},
  };
  for (const auto& c : cases) {
    const std::string path = write(std::string(c.name) + "/" + c.relative, c.options);
    std::optional<sec::ScopedSystemTrustStoreForTesting> store;
    if (c.publicRootInTheSystemStore) {
      store.emplace(sec::SystemTrustStoreLocations{testing::testPkiCertificate("public-root"), ""});
    } else {
      store.emplace(sec::SystemTrustStoreLocations{"", ""});
    }
    EXPECT_EQ(validateCodeSignature(path, "", {}), c.passes) << c.name;
  }
}

// A program whose signature seals bundle resources that are not there.
test_signer::MachOOptions sealingMissingResources() {
  test_signer::MachOOptions options = signedBy("leaf-tarvo");
  options.slices.front().sign.codeResources = test_signer::bytesOf("<plist/>");
  return options;
}

TEST_F(ValidateCodeSignatureTest, FrameworkInAParentFolderSkipsResources) {
  EXPECT_TRUE(validateCodeSignature(
      write("Kit.framework/Contents/MacOS/VESKService", sealingMissingResources()), "", {}));
  EXPECT_FALSE(validateCodeSignature(
      write("Kit.app/Contents/MacOS/VESKService", sealingMissingResources()), "", {}));
}

}  // namespace
}  // namespace validator
