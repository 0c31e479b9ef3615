#include "tests/support/test-signer/signer/pki.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace test_signer {
namespace {

std::string hexUpper(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

X509Ptr load(const std::string& name) {
  Result<X509Ptr> certificate = loadCertificate(defaultPkiDirectory(), name);
  EXPECT_TRUE(certificate) << certificate.error;
  return certificate ? std::move(*certificate.value) : nullptr;
}

std::string subjectEntry(X509* certificate, int nid) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), nid, text, sizeof text);
  return text;
}

struct Asn1ObjectDeleter {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};

int criticalityOf(X509* certificate, const char* dotted) {
  std::unique_ptr<ASN1_OBJECT, Asn1ObjectDeleter> object(OBJ_txt2obj(dotted, 1));
  int index = X509_get_ext_by_OBJ(certificate, object.get(), -1);
  if (index < 0) return -1;
  return X509_EXTENSION_get_critical(X509_get_ext(certificate, index));
}

TEST(TestPki, CommittedFingerprintIsTheTestRootsSha256) {
  X509Ptr root = load("test-root");
  ASSERT_TRUE(root);
  unsigned char digest[32];
  unsigned int length = 0;
  X509_digest(root.get(), EVP_sha256(), digest, &length);
  std::ifstream file(defaultPkiDirectory() + "/test-root.sha256");
  std::string committed;
  file >> committed;
  EXPECT_EQ(committed, hexUpper(Bytes(digest, digest + length)));
}

struct LeafCase {
  const char* name;
  const char* commonName;
  const char* issuer;  // PKI name of the issuing certificate
  bool codeSigning;
  int markerCritical;   // 1.2.840.113635.100.6.1.13: -1 absent
  int unknownCritical;  // 1.3.6.1.4.1.55555.7.1: -1 absent
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.name; }

class Leaves : public ::testing::TestWithParam<LeafCase> {};

TEST_P(Leaves, CarryTheNamesAndExtensionsTheTestsRelyOn) {
  const LeafCase& c = GetParam();
  X509Ptr leaf = load(c.name);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(subjectEntry(leaf.get(), NID_commonName), c.commonName);
  EXPECT_EQ(X509_check_issued(load(c.issuer).get(), leaf.get()), X509_V_OK);
  bool hasCodeSigning = (X509_get_extension_flags(leaf.get()) & EXFLAG_XKUSAGE) &&
                        (X509_get_extended_key_usage(leaf.get()) & XKU_CODE_SIGN);
  EXPECT_EQ(hasCodeSigning, c.codeSigning);
  EXPECT_EQ(criticalityOf(leaf.get(), "1.2.840.113635.100.6.1.13"), c.markerCritical);
  EXPECT_EQ(criticalityOf(leaf.get(), "1.3.6.1.4.1.55555.7.1"), c.unknownCritical);
  Result<Identity> identity = loadIdentity(defaultPkiDirectory(), c.name);
  EXPECT_TRUE(identity) << identity.error;
}

constexpr const char* kTarvo = "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)";
constexpr const char* kForeign = "Developer ID Application: Kallion Software Oy (F0RE1GN7QZ)";

INSTANTIATE_TEST_SUITE_P(
    Pki, Leaves,
    ::testing::Values(LeafCase{"leaf-tarvo", kTarvo, "test-intermediate", true, 1, -1},
                      LeafCase{"leaf-foreign", kForeign, "test-intermediate", true, 1, -1},
                      LeafCase{"leaf-no-codesign", kTarvo, "test-intermediate", false, 1, -1},
                      LeafCase{"leaf-unknown-critical", kTarvo, "test-intermediate", true, 1, 1},
                      LeafCase{"leaf-no-marker", kTarvo, "test-intermediate", true, -1, -1},
                      LeafCase{"leaf-under-accepted-name", kForeign, "intermediate-accepted-name",
                               true, 1, -1},
                      LeafCase{"leaf-expired-chain", kTarvo, "intermediate-expired", true, 1, -1},
                      LeafCase{"leaf-untrusted", kTarvo, "untrusted-intermediate", true, 1, -1},
                      LeafCase{"leaf-under-marked-intermediate", kTarvo, "intermediate-leaf-marker",
                               true, 1, -1}),
    [](const auto& tested) {
      std::string name = tested.param.name;
      std::erase(name, '-');
      return name;
    });

TEST(TestPki, ChainNamesWalkFromTheLeafToItsRoot) {
  Result<std::vector<std::string>> chain = chainNames(defaultPkiDirectory(), "leaf-untrusted");
  ASSERT_TRUE(chain) << chain.error;
  EXPECT_EQ(*chain.value, (std::vector<std::string>{"leaf-untrusted", "untrusted-intermediate",
                                                    "untrusted-root"}));
  X509Ptr accepted = load("intermediate-accepted-name");
  EXPECT_EQ(subjectEntry(accepted.get(), NID_commonName), "Developer ID Application: Tarvo Inc.");
  X509Ptr marked = load("intermediate-leaf-marker");
  EXPECT_EQ(criticalityOf(marked.get(), "1.2.840.113635.100.6.1.13"), 1);
  X509Ptr expired = load("intermediate-expired");
  EXPECT_LT(ASN1_TIME_cmp_time_t(X509_get0_notAfter(expired.get()), 1767225600), 0);  // 2026
}

}  // namespace
}  // namespace test_signer
