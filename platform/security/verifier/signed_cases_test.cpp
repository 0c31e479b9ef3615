// Verdicts on files made by the project's test signer: one file per rule,
// each showing the fault that rule exists for.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/system_trust_store.h"
#include "platform/security/verifier/testing/signature_test_files.h"
#include "platform/security/verifier/verify.h"
#include "tests/support/test-signer/signer/bundle.h"
#include "tests/support/test-signer/signer/test_signer.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform::security {
namespace {

using test_signer::HashType;
using test_signer::MachOOptions;
using test_signer::SliceOptions;
using validator::testing::ScratchFolder;

constexpr std::int64_t k2025 = 1735689600;  // 2025-01-01, after the expired chain ended
constexpr std::int64_t k2022 = 1640995200;  // 2022-01-01, inside every test validity

// The test root pinned as the Apple anchor, as a test build of the
// product does; nothing of the machine's store.
VerifyOptions testTrust() {
  VerifyOptions options;
  options.trust.appleAnchorFingerprints = *parseSha256FingerprintList(testing::readFileText(
      std::string(VALIDATOR_SOURCE_DIR) + "/tests/support/pki/test-root.sha256"));
  options.trust.useSystemTrustStore = false;
  return options;
}

class SignedCases : public ::testing::Test {
 protected:
  SignatureReport checkBuilt(const MachOOptions& machO,
                             const VerifyOptions& options = testTrust()) {
    auto built = test_signer::buildMachO(machO);
    EXPECT_TRUE(built) << built.error;
    if (!built) return {};
    std::string path = folder_.file("code");
    EXPECT_TRUE(test_signer::writeFile(path, built.value->bytes));
    return checkPath(path, options);
  }

  SignatureReport checkPath(const std::string& path, const VerifyOptions& options = testTrust()) {
    return testing::checkValidityOf(path, options);
  }

  ScratchFolder folder_;
};

// Tag, one-byte length, content: enough for the small DER below.
test_signer::Bytes shortTlv(std::uint8_t tag, const test_signer::Bytes& content) {
  test_signer::Bytes out;
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  for (std::uint8_t byte : content) out.push_back(byte);
  return out;
}

// DER entitlements as the platform's signer writes them: [APPLICATION 16]
// { version 1, [16] { key, true } }; the verifier only hashes them.
test_signer::Bytes derEntitlements() {
  test_signer::Bytes pair = shortTlv(0x0c, test_signer::bytesOf("com.apple.security.cs.allow-jit"));
  for (std::uint8_t byte : shortTlv(0x01, {0xff})) pair.push_back(byte);
  test_signer::Bytes body = shortTlv(0x02, {0x01});
  for (std::uint8_t byte : shortTlv(0xb0, shortTlv(0x30, pair))) body.push_back(byte);
  return shortTlv(0x70, body);
}

// One small DER constraint in each launch-constraint slot, each different.
std::map<std::uint32_t, test_signer::Bytes> everyLaunchConstraint() {
  std::map<std::uint32_t, test_signer::Bytes> out;
  for (std::uint32_t slot = test_signer::kSlotFirstLaunchConstraint;
       slot <= test_signer::kSlotLastLaunchConstraint; ++slot) {
    out[slot] = {0x70, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, static_cast<std::uint8_t>(slot)};
  }
  return out;
}

MachOOptions thin(const std::function<void(test_signer::SignOptions&)>& sign = {}) {
  MachOOptions options;
  if (sign) sign(options.slices[0].sign);
  return options;
}

TEST_F(SignedCases, TimestampedSignatureIsValidWithLeafFirstChain) {
  auto report = checkBuilt(thin([](auto& s) { s.timestamp = test_signer::TimestampOptions{}; }));
  ASSERT_TRUE(report.status.ok()) << report.status.message;
  const auto& info = report.slices[0].info;
  ASSERT_EQ(info.certificates.size(), 3u);
  EXPECT_EQ(info.certificates[0].commonName, "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)");
  EXPECT_EQ(info.certificates[1].commonName, "Tarvo Test Developer ID CA");
  EXPECT_EQ(info.certificates[2].commonName, "Tarvo Test Root CA");
  EXPECT_TRUE(info.anchorIsApple);
  EXPECT_EQ(info.secureTimestamp, test_signer::kDefaultSigningTime + 1);
  EXPECT_EQ(info.identifier, "com.tarvo.vesk");
  EXPECT_EQ(info.teamId, "T4RV0K3M9Q");
}

// The same property list in the binary form.
test_signer::Bytes binaryPlistOf(const test_signer::Bytes& xml) {
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(xml.data()), static_cast<std::uint32_t>(xml.size()),
                 &root);
  char* binary = nullptr;
  std::uint32_t length = 0;
  if (root != nullptr) plist_to_bin(root, &binary, &length);
  plist_free(root);
  test_signer::Bytes out(binary, binary + length);
  std::free(binary);
  return out;
}

struct Case {
  const char* name;
  std::function<void(test_signer::SignOptions&)> sign;
  SignatureError error;
};

TEST_F(SignedCases, EachRuleRejectsTheFaultItExistsFor) {
  using E = SignatureError;
  const Case cases[] = {
      {"forged extra CodeDirectory",
       [](auto& s) { s.faults.forgedAlternateCodeDirectory = HashType::kSha384; },
       E::kCodeDirectoryHashesMismatch},
      {"forged extra CodeDirectory beside a real alternate",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256};
         s.faults.forgedAlternateCodeDirectory = HashType::kSha384;
       },
       E::kCodeDirectoryHashesMismatch},
      {"alternates without CDHashes attributes",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256};
         s.faults.omitCdHashAttributes = true;
       },
       E::kCodeDirectoryHashesMismatch},
      {"CDHashes plist followed by a second document",
       [](auto& s) {
         s.faults.rewriteCdHashes = [](const test_signer::Bytes& plist) {
           auto out = plist;
           for (char c : std::string("<plist version=\"1.0\"><dict/></plist>\n")) out.push_back(c);
           return out;
         };
       },
       E::kCodeDirectoryHashesMismatch},
      {"CDHashes plist unclosed",
       [](auto& s) {
         s.faults.rewriteCdHashes = [](const test_signer::Bytes& plist) {
           std::string text(plist.begin(), plist.end());
           text.erase(text.rfind("</plist>"));
           return test_signer::bytesOf(text);
         };
       },
       E::kCodeDirectoryHashesMismatch},
      {"eContentType other than the contentType attribute",
       [](auto& s) { s.faults.encapsulatedContentType = test_signer::oids::kTstInfo; },
       E::kSignatureInvalid},
      {"wrong messageDigest", [](auto& s) { s.faults.wrongMessageDigest = true; },
       E::kSignatureInvalid},
      {"corrupt signature value", [](auto& s) { s.faults.corruptSignatureValue = true; },
       E::kSignatureInvalid},
      {"adhoc flag with a CMS", [](auto& s) { s.faults.adhocFlagWithSignature = true; },
       E::kMalformedSignature},
      {"unbound entitlements",
       [](auto& s) {
         s.entitlementsXml = test_signer::bytesOf("<plist/>");
         s.faults.unboundEntitlements = true;
       },
       E::kUnboundBlob},
      {"tampered code page", [](auto& s) { s.faults.tamperedPage = 1; }, E::kPageHashMismatch},
      {"tampered requirements", [](auto& s) { s.faults.tamperedBlobSlot = 2; },
       E::kSpecialSlotMismatch},
      {"unknown critical extension", [](auto& s) { s.signer = "leaf-unknown-critical"; },
       E::kUnhandledCriticalExtension},
      {"leaf marker made critical on an intermediate",
       [](auto& s) { s.signer = "leaf-under-marked-intermediate"; },
       E::kUnhandledCriticalExtension},
      {"Apple's intermediate marker critical on a leaf",
       [](auto& s) { s.signer = "leaf-intermediate-marker"; }, E::kUnhandledCriticalExtension},
      {"PKCS#1 v1.5 signature declared RSASSA-PSS",
       [](auto& s) { s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kPss; },
       E::kSignatureInvalid},
      {"RSASSA-PSS signature declared PKCS#1 v1.5",
       [](auto& s) {
         s.padding = test_signer::RsaPadding::kPss;
         s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kSha256WithRsa;
       },
       E::kSignatureInvalid},
      {"RSASSA-PSS naming another hash than the digest",
       [](auto& s) {
         s.padding = test_signer::RsaPadding::kPss;
         s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kPssSha384;
       },
       E::kSignatureInvalid},
      {"RSA key declared ECDSA",
       [](auto& s) { s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kEcdsaSha256; },
       E::kSignatureInvalid},
      {"ECDSA key declared RSA",
       [](auto& s) {
         s.signer = "leaf-ecdsa";
         s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kRsaEncryption;
       },
       E::kSignatureInvalid},
      {"unknown signature algorithm",
       [](auto& s) { s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kUnknown; },
       E::kSignatureInvalid},
      {"tampered DER entitlements",
       [](auto& s) {
         s.entitlementsDer = derEntitlements();
         s.faults.tamperedBlobSlot = test_signer::kSlotDerEntitlements;
       },
       E::kSpecialSlotMismatch},
      {"tampered self launch constraint",
       [](auto& s) {
         s.launchConstraints = everyLaunchConstraint();
         s.faults.tamperedBlobSlot = test_signer::kSlotFirstLaunchConstraint;
       },
       E::kSpecialSlotMismatch},
      {"tampered library launch constraint",
       [](auto& s) {
         s.launchConstraints = everyLaunchConstraint();
         s.faults.tamperedBlobSlot = test_signer::kSlotLastLaunchConstraint;
       },
       E::kSpecialSlotMismatch},
      {"tampered launch constraint under three CodeDirectories",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256, HashType::kSha384};
         s.launchConstraints = everyLaunchConstraint();
         s.faults.tamperedBlobSlot = test_signer::kSlotFirstLaunchConstraint + 2;
       },
       E::kSpecialSlotMismatch},
      {"leaf without code-signing usage", [](auto& s) { s.signer = "leaf-no-codesign"; },
       E::kNotCodeSigningCertificate},
      {"expired chain without timestamp, expiration forced by the signer",
       [](auto& s) {
         s.signer = "leaf-expired-chain";
         s.flags |= kCodeDirectoryFlagForceExpiration;
       },
       E::kCertificateExpired},
      {"expired chain with a token over other data, expiration forced by the signer",
       [](auto& s) {
         s.signer = "leaf-expired-chain";
         s.flags |= kCodeDirectoryFlagForceExpiration;
         s.timestamp = test_signer::TimestampOptions{};
         s.timestamp->genTime = k2022;
         s.timestamp->imprintOverOtherData = true;
       },
       E::kCertificateExpired},
      {"team differs from the leaf",
       [](auto& s) {
         s.signer = "leaf-tarvo";
         s.teamId = "F0RE1GN7QZ";
       },
       E::kTeamMismatch},
      {"ad hoc", [](auto& s) { s.kind = test_signer::SignatureKind::kAdhoc; }, E::kAdHocSigned},
      {"ad hoc with empty signature blob",
       [](auto& s) {
         s.kind = test_signer::SignatureKind::kAdhoc;
         s.adhocEmptySignatureBlob = true;
       },
       E::kAdHocSigned},
      {"unsigned", [](auto& s) { s.kind = test_signer::SignatureKind::kUnsigned; }, E::kUnsigned},
  };
  for (const auto& c : cases) {
    auto report = checkBuilt(thin(c.sign));
    EXPECT_EQ(report.status.error, c.error) << c.name << ": " << report.status.message << " ("
                                            << signatureErrorName(report.status.error) << ")";
  }
}

TEST_F(SignedCases, SoundVariantsAllVerify) {
  const std::pair<const char*, std::function<void(test_signer::SignOptions&)>> cases[] = {
      {"SHA-1 and SHA-256, CDHashes2 in the signer's own order",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256};
         s.cdHashes2Order = test_signer::CdHashes2Order::kStrongestFirst;
       }},
      {"SHA-1 and SHA-256, CDHashes as a binary property list",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256};
         s.faults.rewriteCdHashes = binaryPlistOf;
       }},
      {"SHA-1 and SHA-256, CDHashes2 in DER order",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256};
         s.cdHashes2Order = test_signer::CdHashes2Order::kDer;
       }},
      {"three CodeDirectories",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256, HashType::kSha384};
       }},
      {"SHA-384 only", [](auto& s) { s.hashTypes = {HashType::kSha384}; }},
      {"SHA-256 truncated", [](auto& s) { s.hashTypes = {HashType::kSha256Truncated}; }},
      {"no signed attributes", [](auto& s) { s.signedAttributes = false; }},
      {"BER indefinite lengths", [](auto& s) { s.berIndefiniteLength = true; }},
      {"leaf first in the CMS",
       [](auto& s) {
         s.certificates = {"leaf-tarvo", "test-intermediate", "test-root"};
       }},
      {"version 0x20100",
       [](auto& s) {
         s.codeDirectoryVersion = 0x20100;
         s.teamId = "";
       }},
      {"version 0x20200", [](auto& s) { s.codeDirectoryVersion = 0x20200; }},
      {"version 0x20400", [](auto& s) { s.codeDirectoryVersion = 0x20400; }},
      {"version 0x20600", [](auto& s) { s.codeDirectoryVersion = 0x20600; }},
      {"entitlements", [](auto& s) { s.entitlementsXml = test_signer::bytesOf("<plist/>"); }},
      {"DER entitlements beside the XML ones",
       [](auto& s) {
         s.entitlementsXml = test_signer::bytesOf("<plist/>");
         s.entitlementsDer = derEntitlements();
       }},
      {"launch constraints in every slot",
       [](auto& s) { s.launchConstraints = everyLaunchConstraint(); }},
      {"three CodeDirectories binding DER entitlements and launch constraints",
       [](auto& s) {
         s.hashTypes = {HashType::kSha1, HashType::kSha256, HashType::kSha384};
         s.entitlementsDer = derEntitlements();
         s.launchConstraints = everyLaunchConstraint();
       }},
      {"Apple's kernel-extension marker critical beside the Developer ID marker",
       [](auto& s) { s.signer = "leaf-kext-marker"; }},
      {"Apple's intermediate marker critical on the intermediate",
       [](auto& s) { s.signer = "leaf-under-critical-intermediate"; }},
      {"RSASSA-PSS declared and made",
       [](auto& s) { s.padding = test_signer::RsaPadding::kPss; }},
      {"rsaEncryption declared, as the platform's signer writes it",
       [](auto& s) { s.declaredAlgorithm = test_signer::DeclaredAlgorithm::kRsaEncryption; }},
      {"ECDSA signer", [](auto& s) { s.signer = "leaf-ecdsa"; }},
      {"expired chain saved by a valid timestamp",
       [](auto& s) {
         s.signer = "leaf-expired-chain";
         s.timestamp = test_signer::TimestampOptions{};
         s.timestamp->genTime = k2022;
       }},
  };
  for (const auto& [name, sign] : cases) {
    auto report = checkBuilt(thin(sign));
    EXPECT_TRUE(report.status.ok()) << name << ": " << report.status.message;
  }
}

TEST_F(SignedCases, StrongestCodeDirectoryGivesTheCdhash) {
  auto built = test_signer::buildMachO(thin([](auto& s) {
    s.hashTypes = {HashType::kSha1, HashType::kSha256};
  }));
  ASSERT_TRUE(built) << built.error;
  ASSERT_TRUE(test_signer::writeFile(folder_.file("code"), built.value->bytes));
  auto report = checkPath(folder_.file("code"));
  ASSERT_TRUE(report.status.ok()) << report.status.message;
  const auto& info = report.slices[0].info;
  EXPECT_EQ(info.hashType, 2);
  ASSERT_EQ(built.value->slices[0].cdHashes.size(), 2u);
  EXPECT_EQ(info.cdhash, built.value->slices[0].cdHashes[1]);
  ASSERT_EQ(info.codeDirectories.size(), 2u);
  EXPECT_EQ(info.codeDirectories[1].slot, 0x1000u);
}

TEST_F(SignedCases, ExpiredChainIsJudgedAtTheRequestedTimeWithoutTimestamp) {
  VerifyOptions then = testTrust();
  then.verificationTime = k2022;
  auto report = checkBuilt(thin([](auto& s) { s.signer = "leaf-expired-chain"; }), then);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  EXPECT_FALSE(report.slices[0].info.expirationTolerated);
  then.verificationTime = k2025;
  report = checkBuilt(thin([](auto& s) { s.signer = "leaf-expired-chain"; }), then);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  EXPECT_TRUE(report.slices[0].info.expirationTolerated);
  then.considerExpiration = true;
  report = checkBuilt(thin([](auto& s) { s.signer = "leaf-expired-chain"; }), then);
  EXPECT_EQ(report.status.error, SignatureError::kCertificateExpired);
}

TEST_F(SignedCases, UntrustedRootBecomesTrustedOnlyAsAnExtraAnchor) {
  auto untrusted = thin([](auto& s) { s.signer = "leaf-untrusted"; });
  auto report = checkBuilt(untrusted);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  ASSERT_FALSE(report.slices.empty());
  EXPECT_EQ(report.slices[0].info.certificates.size(), 3u);
  EXPECT_FALSE(report.slices[0].info.anchorTrusted);
  EXPECT_FALSE(report.slices[0].info.anchorIsApple);

  VerifyOptions extra = testTrust();
  FILE* file = std::fopen(
      (std::string(VALIDATOR_SOURCE_DIR) + "/tests/support/pki/untrusted-root.pem").c_str(), "r");
  ASSERT_NE(file, nullptr);
  extra.trust.extraAnchors.push_back(
      SharedCertificate(PEM_read_X509(file, nullptr, nullptr, nullptr), X509_free));
  std::fclose(file);
  report = checkBuilt(untrusted, extra);
  ASSERT_TRUE(report.status.ok()) << report.status.message;
  EXPECT_TRUE(report.slices[0].info.anchorTrusted);
  EXPECT_FALSE(report.slices[0].info.anchorIsApple);
}

// The system store is read from its folder of hashed names; the environment
// variables that usually name it are not consulted.
TEST_F(SignedCases, SystemStoreFolderAnchorsTheChainButTheEnvironmentDoesNot) {
  const std::string rootPath =
      std::string(VALIDATOR_SOURCE_DIR) + "/tests/support/pki/untrusted-root.pem";
  FILE* file = std::fopen(rootPath.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509Handle root(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  ASSERT_TRUE(root);
  char hashedName[16];
  std::snprintf(hashedName, sizeof hashedName, "%08lx.0", X509_subject_name_hash(root.get()));
  const std::filesystem::path hashed = std::filesystem::path(folder_.file("store")) / hashedName;
  std::filesystem::create_directories(hashed.parent_path());
  std::filesystem::copy_file(rootPath, hashed);
  std::filesystem::create_directories(folder_.file("empty"));

  auto untrusted = thin([](auto& s) { s.signer = "leaf-untrusted"; });
  VerifyOptions withSystemStore = testTrust();
  withSystemStore.trust.useSystemTrustStore = true;
  {
    const ScopedSystemTrustStoreForTesting store({"", folder_.file("store")});
    auto report = checkBuilt(untrusted, withSystemStore);
    ASSERT_TRUE(report.status.ok()) << report.status.message;
    EXPECT_TRUE(report.slices[0].info.anchorTrusted);
    EXPECT_FALSE(report.slices[0].info.anchorIsApple);
  }
  {
    const ScopedSystemTrustStoreForTesting store({"", folder_.file("empty")});
    ASSERT_EQ(setenv("SSL_CERT_DIR", folder_.file("store").c_str(), 1), 0);
    ASSERT_EQ(setenv("SSL_CERT_FILE", rootPath.c_str(), 1), 0);
    auto report = checkBuilt(untrusted, withSystemStore);
    unsetenv("SSL_CERT_DIR");
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(report.status.ok()) << report.status.message;
    EXPECT_FALSE(report.slices[0].info.anchorTrusted);
  }
}

TEST_F(SignedCases, OneSliceOfTwoTamperedFailsOnlyThatSlice) {
  MachOOptions options;
  SliceOptions arm;
  arm.cpu = test_signer::Cpu::kArm64;
  arm.sign.faults.tamperedPage = 2;
  options.slices.push_back(arm);
  auto report = checkBuilt(options);
  EXPECT_EQ(report.status.error, SignatureError::kPageHashMismatch);
  EXPECT_EQ(report.status.architecture, "arm64");
  EXPECT_EQ(report.status.page, 2u);
  ASSERT_EQ(report.slices.size(), 2u);
  EXPECT_TRUE(report.slices[0].status.ok()) << report.slices[0].status.message;

  // One architecture is the running CPU's slice: on an Intel Mac the
  // tampered arm64 slice goes unseen, which is why all is the default.
  VerifyOptions oneArchitecture = testTrust();
  oneArchitecture.allArchitectures = false;
  oneArchitecture.nativeCpuType = kCpuTypeX86_64;
  EXPECT_TRUE(checkBuilt(options, oneArchitecture).status.ok());
  oneArchitecture.nativeCpuType = kCpuTypeArm64;
  EXPECT_EQ(checkBuilt(options, oneArchitecture).status.error, SignatureError::kPageHashMismatch);
}

// PowerPC beside Intel, as older universal files come: each slice gets a
// verdict of its own, a broken one fails only itself, and a caller asking for
// one architecture gets the running CPU's slice, or the first when the file
// has none for it (macho++.cpp, Universal::bestNativeArch).
TEST_F(SignedCases, PowerPcAndIntelSlicesAreEachJudged) {
  struct PpcCase {
    const char* name;
    std::optional<std::size_t> tamperedSlice;
    SignatureError error;
  };
  const PpcCase cases[] = {
      {"both sound", std::nullopt, SignatureError::kNone},
      {"ppc64 tampered", 0, SignatureError::kPageHashMismatch},
      {"x86_64 tampered", 1, SignatureError::kPageHashMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachOOptions options;
    SliceOptions ppc;
    ppc.cpu = test_signer::Cpu::kPpc64;
    options.slices.insert(options.slices.begin(), ppc);
    if (c.tamperedSlice) options.slices[*c.tamperedSlice].sign.faults.tamperedPage = 1;
    auto report = checkBuilt(options);
    EXPECT_EQ(report.status.error, c.error) << report.status.message;
    EXPECT_EQ(report.format, "Mach-O universal (ppc64 x86_64)");
    ASSERT_EQ(report.slices.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      bool broken = c.tamperedSlice == i;
      EXPECT_EQ(report.slices[i].status.ok(), !broken) << i << report.slices[i].status.message;
      EXPECT_EQ(report.slices[i].info.identifier, "com.tarvo.vesk") << i;
    }
    EXPECT_EQ(report.slices[0].status.architecture, "ppc64");

    VerifyOptions oneArchitecture = testTrust();
    oneArchitecture.allArchitectures = false;
    oneArchitecture.nativeCpuType = kCpuTypeX86_64;
    auto intel = checkBuilt(options, oneArchitecture);
    ASSERT_EQ(intel.slices.size(), 1u);
    EXPECT_EQ(intel.slices[0].info.architecture, "x86_64");
    EXPECT_EQ(intel.status.ok(), c.tamperedSlice != 1u) << intel.status.message;
    oneArchitecture.nativeCpuType = kCpuTypeArm64;
    auto appleSilicon = checkBuilt(options, oneArchitecture);
    ASSERT_EQ(appleSilicon.slices.size(), 1u);
    EXPECT_EQ(appleSilicon.slices[0].info.architecture, "ppc64");
    EXPECT_EQ(appleSilicon.status.ok(), c.tamperedSlice != 0u) << appleSilicon.status.message;
  }
}

// Apple's marker extensions are understood under Apple's root only; the
// Developer ID Application marker stays acceptable on any trusted leaf.
TEST_F(SignedCases, AppleMarkersCountOnlyUnderTheAppleAnchor) {
  VerifyOptions trustedNotApple = testTrust();
  trustedNotApple.trust.extraAnchorFingerprints = trustedNotApple.trust.appleAnchorFingerprints;
  trustedNotApple.trust.appleAnchorFingerprints.clear();
  const std::pair<const char*, SignatureError> cases[] = {
      {"leaf-tarvo", SignatureError::kNone},
      {"leaf-kext-marker", SignatureError::kUnhandledCriticalExtension},
      {"leaf-under-critical-intermediate", SignatureError::kUnhandledCriticalExtension},
  };
  for (const auto& [signer, error] : cases) {
    auto report = checkBuilt(thin([signer = signer](auto& s) { s.signer = signer; }),
                             trustedNotApple);
    EXPECT_EQ(report.status.error, error) << signer << ": " << report.status.message;
    EXPECT_EQ(checkBuilt(thin([signer = signer](auto& s) { s.signer = signer; })).status.error,
              SignatureError::kNone)
        << signer << " under the Apple anchor";
  }
}

TEST_F(SignedCases, FatContainerVariants) {
  MachOOptions fat64;
  fat64.fat = fat64.fat64 = true;
  EXPECT_EQ(checkBuilt(fat64).status.error, SignatureError::kNotMachO);
  MachOOptions mismatch;
  mismatch.fat = mismatch.fatEntryMismatch = true;
  EXPECT_EQ(checkBuilt(mismatch).status.error, SignatureError::kMalformedContainer);
}

TEST_F(SignedCases, EveryTruncationOfASignedFileIsRejectedCleanly) {
  auto built = test_signer::buildMachO(thin([](auto& s) {
    s.hashTypes = {HashType::kSha1, HashType::kSha256};
    s.timestamp = test_signer::TimestampOptions{};
  }));
  ASSERT_TRUE(built) << built.error;
  const auto& bytes = built.value->bytes;
  VerifyOptions options = testTrust();
  options.skipResources = true;
  ASSERT_TRUE(examineCode(ByteView(bytes.data(), bytes.size()), "code", options, true).status.ok());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    // An exact-size copy, so that the sanitizer sees any read past it.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    auto report = examineCode(ByteView(cut.data(), cut.size()), "code", options, true);
    ASSERT_FALSE(report.status.ok()) << size;
  }
}

class SignedBundle : public SignedCases {
 protected:
  SignatureReport checkBundle(const test_signer::BundleFaults& faults,
                              const VerifyOptions& options = testTrust()) {
    test_signer::BundleOptions bundle;
    bundle.faults = faults;
    std::string root = folder_.file("Vesk.bundle");
    std::filesystem::remove_all(root);
    auto written = test_signer::writeBundle(root, bundle);
    EXPECT_TRUE(written) << written.error;
    return checkPath(root + "/Contents/MacOS/vesk", options);
  }
};

TEST_F(SignedBundle, ResourcesAreCheckedUnlessSkipped) {
  EXPECT_TRUE(checkBundle({}).status.ok()) << checkBundle({}).status.message;
  VerifyOptions skip = testTrust();
  skip.skipResources = true;
  const std::pair<const char*, test_signer::BundleFaults> faults[] = {
      {"tampered resource", {true, false, false, false}},
      {"missing resource", {false, true, false, false}},
      {"extra resource", {false, false, true, false}},
      {"tampered seal", {false, false, false, true}},
  };
  for (const auto& [name, fault] : faults) {
    auto report = checkBundle(fault);
    EXPECT_EQ(report.status.error, SignatureError::kResourceSealBroken)
        << name << ": " << report.status.message;
    EXPECT_TRUE(checkBundle(fault, skip).status.ok()) << name;
  }
}

}  // namespace
}  // namespace platform::security
