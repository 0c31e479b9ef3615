#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/testing/requirement_test_trees.h"

namespace platform::security {
namespace {

using namespace test_trees;
using KeyHandle = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;

struct Subject {
  std::string commonName;
  std::string organization;
  std::string unit;
};

// Certificates made in memory: a root, a Developer-ID-like intermediate with
// its marker extension and a leaf with its marker and a policy.
class TestChain {
 public:
  TestChain() {
    rootKey_ = makeKey();
    caKey_ = makeKey();
    leafKey_ = makeKey();
    root_ =
        makeCertificate({"Test Root", "Test PKI", ""}, rootKey_.get(), nullptr, rootKey_.get(), {});
    ca_ = makeCertificate({"Test Developer ID CA", "Test PKI", ""}, caKey_.get(), root_.get(),
                          rootKey_.get(), {kDeveloperIdCaMarker});
    leaf_ = makeCertificate(
        {"Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)", "Tarvo Inc.", "T4RV0K3M9Q"},
        leafKey_.get(), ca_.get(), caKey_.get(), {kDeveloperIdLeafMarker});
  }

  EvaluationContext context() const {
    EvaluationContext c;
    c.identifier = "com.tarvo.vesk";
    c.cdhash = std::string(20, '\x11');
    c.chain = {leaf_.get(), ca_.get(), root_.get()};
    c.chainVerified = true;
    c.anchorIsApple = true;
    c.anchorIsTrusted = true;
    return c;
  }

  const X509* root() const { return root_.get(); }

 private:
  static KeyHandle makeKey() {
    return KeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }

  static void addExtension(X509* certificate, const char* oid) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    const unsigned char null[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(value, null, sizeof(null));
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);
  }

  static void addPolicy(X509* certificate) {
    CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
    POLICYINFO* policy = POLICYINFO_new();
    ASN1_OBJECT_free(policy->policyid);
    policy->policyid = OBJ_txt2obj("1.2.840.113635.100.5.1", 1);
    sk_POLICYINFO_push(policies, policy);
    X509_add1_ext_i2d(certificate, NID_certificate_policies, policies, 0, X509V3_ADD_DEFAULT);
    CERTIFICATEPOLICIES_free(policies);
  }

  static void addName(X509_NAME* name, const char* field, const std::string& value) {
    if (value.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }

  static X509Handle makeCertificate(const Subject& subject, EVP_PKEY* key, const X509* issuer,
                                    EVP_PKEY* issuerKey, std::vector<const char*> markers) {
    X509Handle certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    addName(name, "CN", subject.commonName);
    addName(name, "OU", subject.unit);
    addName(name, "O", subject.organization);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer)
                                                   : X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), key);
    for (const char* marker : markers) addExtension(certificate.get(), marker);
    if (!markers.empty()) addPolicy(certificate.get());
    X509_sign(certificate.get(), issuerKey, EVP_sha256());
    return certificate;
  }

  KeyHandle rootKey_, caKey_, leafKey_;
  X509Handle root_, ca_, leaf_;
};

std::string rootSha1(const X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha1(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

struct EvalCase {
  const char* text;
  EvaluationResult expected;
};

constexpr auto kYes = EvaluationResult::kSatisfied;
constexpr auto kNo = EvaluationResult::kNotSatisfied;
constexpr auto kUndecided = EvaluationResult::kUndecidable;

TEST(RequirementEvaluationTest, ClausesAgainstAVerifiedChain) {
  const TestChain chain;
  const EvaluationContext context = chain.context();
  const EvalCase cases[] = {
      {"always", kYes},
      {"never", kNo},
      {"identifier \"com.tarvo.vesk\"", kYes},
      {"identifier \"com.tarvo.Vesk\"", kNo},
      {"identifier \"com.tarvo.ves\"", kNo},
      {"cdhash H\"1111111111111111111111111111111111111111\"", kYes},
      {"cdhash H\"1111111111111111111111111111111111111112\"", kNo},
      {"certificate leaf[subject.CN] = \"Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)\"",
       kYes},
      {"certificate leaf[subject.CN] = \"Developer ID Application: Tarvo Inc.\"", kNo},
      {"certificate leaf[subject.CN] = \"developer id application: tarvo inc. (t4rv0k3m9q)\"", kNo},
      {"certificate 1[subject.CN] = \"Test Developer ID CA\"", kYes},
      {"certificate root[subject.CN] = \"Test Root\"", kYes},
      {"certificate -2[subject.CN] = \"Test Developer ID CA\"", kYes},
      {"certificate 3[subject.CN]", kNo},
      {"certificate -4[subject.CN]", kNo},
      {"certificate leaf[subject.OU] = T4RV0K3M9Q", kYes},
      {"certificate root[subject.OU]", kNo},
      {"certificate leaf[subject.O] = \"Tarvo*\"", kYes},
      {"certificate leaf[subject.O] = \"*Inc.\"", kYes},
      {"certificate leaf[subject.O] ~ \"rvo I\"", kYes},
      {"certificate leaf[subject.O] = \"Inc*\"", kNo},
      {"certificate leaf[subject.O] < \"Tarvo J\"", kYes},
      {"certificate leaf[subject.O] > \"Tarvo J\"", kNo},
      {"certificate leaf[subject.C]", kNo},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13]", kYes},
      {"certificate leaf[field.1.2.840.113635.100.6.2.6]", kNo},
      {"certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */", kYes},
      {"certificate root[field.1.2.840.113635.100.6.2.6]", kNo},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13] = \"x\"", kUndecided},
      {"certificate leaf[policy.1.2.840.113635.100.5.1]", kYes},
      {"certificate root[policy.1.2.840.113635.100.5.1]", kNo},
      {"anchor apple generic", kYes},
      {"anchor trusted", kYes},
      {"certificate root trusted", kYes},
      {"certificate leaf trusted", kNo},
      {"! identifier \"other\"", kYes},
      {"identifier \"other\" or certificate leaf[subject.OU] = T4RV0K3M9Q", kYes},
      {"identifier \"other\" or identifier \"else\"", kNo},
      {"identifier \"com.tarvo.vesk\" and ! anchor trusted", kNo},
      // Clauses a Linux verifier cannot decide never pass, negated or not.
      {"notarized", kUndecided},
      {"! notarized", kUndecided},
      {"always or notarized", kUndecided},
      {"never and notarized", kUndecided},
      {"anchor apple", kUndecided},
      {"anchor apple Something", kUndecided},
      {"(\"fragment\")", kUndecided},
      {"legacy", kUndecided},
      {"info[CFBundleIdentifier] = x", kUndecided},
      {"entitlement[\"com.apple.security.get-task-allow\"]", kUndecided},
      {"platform = 0", kUndecided},
  };
  for (const EvalCase& c : cases) {
    const RequirementParse parsed = parseRequirement(c.text);
    ASSERT_TRUE(parsed.expression) << c.text << ": " << parsed.error.describe();
    EXPECT_EQ(evaluateRequirement(*parsed.expression, context), c.expected) << c.text;
  }
}

TEST(RequirementEvaluationTest, DesignatedRequirementShapeHoldsOnlyForItsOwnCode) {
  const TestChain chain;
  EvaluationContext context = chain.context();
  EXPECT_EQ(evaluateRequirement(developerIdRequirement("com.tarvo.vesk", "T4RV0K3M9Q"), context),
            kYes);
  EXPECT_EQ(evaluateRequirement(developerIdRequirement("com.tarvo.other", "T4RV0K3M9Q"), context),
            kNo);
  EXPECT_EQ(evaluateRequirement(developerIdRequirement("com.tarvo.vesk", "ABCDE12345"), context),
            kNo);
}

TEST(RequirementEvaluationTest, AnchorFactsDecideTheAnchorClauses) {
  const TestChain chain;
  const Expr appleGeneric = anchorAppleGeneric();
  const Expr trusted = anchorTrusted();

  EvaluationContext foreign = chain.context();
  foreign.anchorIsApple = false;
  EXPECT_EQ(evaluateRequirement(appleGeneric, foreign), kNo);
  EXPECT_EQ(evaluateRequirement(trusted, foreign), kYes);

  foreign.anchorIsTrusted = false;
  EXPECT_EQ(evaluateRequirement(trusted, foreign), kNo);

  // Facts about an unverified chain count for nothing, nor do its subjects.
  EvaluationContext unverified = chain.context();
  unverified.chainVerified = false;
  EXPECT_EQ(evaluateRequirement(appleGeneric, unverified), kNo);
  EXPECT_EQ(evaluateRequirement(trusted, unverified), kNo);
  EXPECT_EQ(evaluateRequirement(subject(kLeafSlot, "subject.OU", MatchOp::kEqual, "T4RV0K3M9Q"),
                                unverified),
            kNo);
}

TEST(RequirementEvaluationTest, AnchorHashComparesTheSha1OfTheCertificate) {
  const TestChain chain;
  const EvaluationContext context = chain.context();
  Expr hash = leafOp(RequirementOp::kAnchorHash);
  hash.slot = kAnchorSlot;
  hash.data = rootSha1(chain.root());
  EXPECT_EQ(evaluateRequirement(hash, context), kYes);
  hash.slot = kLeafSlot;
  EXPECT_EQ(evaluateRequirement(hash, context), kNo);
  hash.slot = kAnchorSlot;
  hash.data[0] = static_cast<char>(hash.data[0] ^ 1);
  EXPECT_EQ(evaluateRequirement(hash, context), kNo);
}

TEST(RequirementEvaluationTest, CodeWithoutCertificatesSatisfiesNoCertificateClause) {
  EvaluationContext adHoc;
  adHoc.identifier = "7za";
  EXPECT_EQ(evaluateRequirement(leafCommonName("7za"), adHoc), kNo);
  EXPECT_EQ(evaluateRequirement(anchorTrusted(), adHoc), kNo);
  EXPECT_EQ(evaluateRequirement(cdhash(std::string(20, '\0')), adHoc), kNo);
  EXPECT_EQ(evaluateRequirement(identifier("7za"), adHoc), kYes);
}

TEST(RequirementEvaluationTest, UnknownFieldFromABlobIsUndecidable) {
  const TestChain chain;
  EXPECT_EQ(
      evaluateRequirement(subject(kLeafSlot, "subject.XX", MatchOp::kExists, ""), chain.context()),
      kUndecided);
  EXPECT_EQ(
      evaluateRequirement(subject(kLeafSlot, "subject.CN", MatchOp::kAbsent, ""), chain.context()),
      kNo);
}

}  // namespace
}  // namespace platform::security
