/*
 * Builds signed Mach-O files and judges their CMS signatures with OpenSSL, an implementation
 * independent of the hand-made encoder. signedWith produces the file and extracts the signature
 * and the slot-0 CodeDirectory, which the checks then use. Two checks complement each other:
 * opensslVerifies covers chain, content digest and signature, while rawAttributesVerify covers
 * just the signature over the attribute bytes as they were received. A fault or a value order can
 * pass one and fail the other, and several tests rely on that difference. Timestamps go through
 * checkToken, which runs OpenSSL's own token verification.
 */
#include "tests/support/test-signer/signer/cms_signature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <plist/plist.h>

#include "tests/support/test-signer/signer/der.h"
#include "tests/support/test-signer/signer/test_signer.h"
#include "tests/support/test-signer/signer/testing/signer_test_helpers.h"

namespace test_signer {
namespace {

using testing::CmsPtr;

struct StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
// Frees the certificates along with the stack, because CMS_get1_certs returns a stack holding its
// own references.
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct Pkcs7Deleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct TsVerifyDeleter {
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
};
struct TstInfoDeleter {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

constexpr std::time_t k2022 = 1654084800;  // 2022-06-01 12:00:00 UTC

// A store that trusts only the test root. Critical extensions are ignored:
// judging them is the verifier's business, not the signer's.
StorePtr testRootStore(std::optional<std::time_t> at = std::nullopt) {
  StorePtr store(X509_STORE_new());
  Result<X509Ptr> root = loadCertificate(defaultPkiDirectory(), "test-root");
  EXPECT_TRUE(root) << root.error;
  // The store takes its own reference, so the loaded certificate may be released when this
  // function returns.
  X509_STORE_add_cert(store.get(), root.value->get());
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  // Without this, CMS_verify would check the chain for S/MIME signing, which is not what these
  // certificates are judged for here.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_IGNORE_CRITICAL);
  // Without a time the chain is judged by the current clock.
  if (at) X509_VERIFY_PARAM_set_time(param, *at);
  return store;
}

// A built file with the parts the checks need. `cms` and `codeDirectory` are separate copies, so a
// test can alter one and leave `file` as built.
struct Signed {
  MachOFile file;
  testing::ParsedSlice slice;
  Bytes cms;
  Bytes codeDirectory;
};

Signed signedWith(const SignOptions& sign) {
  MachOOptions options;
  // Only the first slice takes the given options.
  options.slices[0].sign = sign;
  Result<MachOFile> built = buildMachO(options);
  EXPECT_TRUE(built) << built.error;
  Signed out{std::move(*built.value), {}, {}, {}};
  out.slice = testing::parseSlice(out.file.bytes);
  auto cms = out.slice.cms();
  out.cms.assign(cms.begin(), cms.end());
  auto cd = out.slice.blobs.at(kSlotCodeDirectory);
  out.codeDirectory.assign(cd.begin(), cd.end());
  return out;
}

// Verifies the detached signature over the slot-0 CodeDirectory against the test root, at time
// `at` or now. A signature that cannot be parsed counts as not verifying.
bool opensslVerifies(const Signed& s, std::optional<std::time_t> at = std::nullopt) {
  CmsPtr cms = testing::parseCms(s.cms);
  if (!cms) return false;
  StorePtr store = testRootStore(at);
  BioPtr content(BIO_new_mem_buf(s.codeDirectory.data(), int(s.codeDirectory.size())));
  // CMS_BINARY keeps OpenSSL from translating line endings, which would change the digest of
  // binary content.
  bool ok = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
  // Failure is an expected result in several tests; clearing the queue keeps its errors from
  // showing up in later OpenSSL calls.
  ERR_clear_error();
  return ok;
}

// The returned pointer belongs to `cms` and must not outlive it.
CMS_SignerInfo* onlySigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  EXPECT_EQ(sk_CMS_SignerInfo_num(signers), 1);
  return sk_CMS_SignerInfo_value(signers, 0);
}

Bytes bytesOfString(const ASN1_STRING* s) {
  return Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
}

std::string commonNameOf(X509* certificate) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text);
  return text;
}

// The signature checked over the signed attributes exactly as received.
bool rawAttributesVerify(const Signed& s, const std::string& leaf) {
  // Takes the bytes from the message itself, because OpenSSL would re-encode the attributes and
  // sort their SET values. Neither the messageDigest nor the certificate chain is examined, so
  // this can succeed where opensslVerifies fails.
  std::span<const uint8_t> raw = testing::rawSignedAttributes(s.cms);
  if (raw.empty()) return false;
  Bytes data(raw.begin(), raw.end());
  // The attributes are embedded under the [0] tag but signed as a SET, so the first byte must
  // become 0x31 before the check.
  data[0] = 0x31;
  CmsPtr cms = testing::parseCms(s.cms);
  Bytes signature = bytesOfString(CMS_SignerInfo_get0_signature(onlySigner(cms.get())));
  Result<X509Ptr> certificate = loadCertificate(defaultPkiDirectory(), leaf);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                       X509_get0_pubkey(certificate.value->get()));
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

std::vector<std::string> attributeOids(CMS_SignerInfo* si) {
  std::vector<std::string> out;
  // The count is -1 when there are no signed attributes, in which case the loop does not run and
  // the list stays empty.
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    char text[80];
    // The final 1 asks for dotted numbers even for OIDs that OpenSSL has names for, so the text
    // compares directly with the constants in `oids`.
    OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i)), 1);
    out.push_back(text);
  }
  return out;
}

// Returns the first attribute of that type, still owned by `si`, or null when there is none.
X509_ATTRIBUTE* signedAttribute(CMS_SignerInfo* si, const char* dotted) {
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    char text[80];
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, i);
    OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(attribute), 1);
    if (std::string(text) == dotted) return attribute;
  }
  return nullptr;
}

TEST(CmsSignature, VerifiesWithOpenSslAgainstTheTestRootOverSlotZero) {
  Signed s = signedWith(SignOptions{});
  EXPECT_TRUE(opensslVerifies(s));
  Signed tampered = s;
  // One flipped bit changes the digest of the content, so it no longer matches the signed
  // messageDigest.
  tampered.codeDirectory[40] ^= 1;
  EXPECT_FALSE(opensslVerifies(tampered));
}

TEST(CmsSignature, EmbedsCertificatesInThePlatformsOrderOrTheChosenOne) {
  auto names = [](const Signed& s) {
    CmsPtr cms = testing::parseCms(s.cms);
    std::unique_ptr<STACK_OF(X509), CertStackDeleter> certificates(CMS_get1_certs(cms.get()));
    std::vector<std::string> out;
    for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
      out.push_back(commonNameOf(sk_X509_value(certificates.get(), i)));
    }
    return out;
  };
  const std::string leaf = "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)";
  EXPECT_EQ(names(signedWith(SignOptions{})),
            (std::vector<std::string>{"Tarvo Test Developer ID CA", "Tarvo Test Root CA", leaf}));
  // An explicit list replaces the default one: the root is left out and the leaf comes first.
  SignOptions chosen;
  chosen.certificates = {"leaf-tarvo", "test-intermediate"};
  EXPECT_EQ(names(signedWith(chosen)),
            (std::vector<std::string>{leaf, "Tarvo Test Developer ID CA"}));
}

TEST(CmsSignature, SignedAttributesComeInThePlatformsOrderWithTheRightDigests) {
  Signed s = signedWith(SignOptions{});
  CmsPtr cms = testing::parseCms(s.cms);
  CMS_SignerInfo* si = onlySigner(cms.get());
  EXPECT_EQ(attributeOids(si),
            (std::vector<std::string>{oids::kContentType, oids::kSigningTime, oids::kMessageDigest,
                                      oids::kCdHashes2, oids::kCdHashes}));
  // The digest must be that of the whole slot-0 CodeDirectory, in full length.
  ASN1_TYPE* digest = X509_ATTRIBUTE_get0_type(signedAttribute(si, oids::kMessageDigest), 0);
  EXPECT_EQ(bytesOfString(digest->value.octet_string),
            fullDigest(HashType::kSha256, s.codeDirectory));
  EXPECT_TRUE(rawAttributesVerify(s, "leaf-tarvo"));
}

struct AgilityCase {
  const char* name;
  CdHashes2Order order;
  bool opensslAccepts;  // OpenSSL sorts the values again before it checks
  // The hash types in the order their values are expected to appear in the attribute.
  std::vector<HashType> cdHashes2Types;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const AgilityCase& c, std::ostream* os) { *os << c.name; }

class Agility : public ::testing::TestWithParam<AgilityCase> {};

// Signs with two CodeDirectories and checks both attributes that bind them, then the signature by
// both methods.
TEST_P(Agility, BindsEveryCodeDirectoryInTheChosenValueOrder) {
  const AgilityCase& c = GetParam();
  SignOptions sign;
  // The first type goes to slot 0 and the second to the first alternate slot, which is where the
  // expected hashes below are taken from.
  sign.hashTypes = {HashType::kSha1, HashType::kSha256};
  sign.cdHashes2Order = c.order;
  Signed s = signedWith(sign);
  const auto& cds = s.slice.blobs;
  std::map<HashType, Bytes> fullHashes{
      {HashType::kSha1, fullDigest(HashType::kSha1, cds.at(kSlotCodeDirectory))},
      {HashType::kSha256, fullDigest(HashType::kSha256, cds.at(kSlotAlternateCodeDirectories))}};

  CmsPtr cms = testing::parseCms(s.cms);
  CMS_SignerInfo* si = onlySigner(cms.get());
  X509_ATTRIBUTE* cdHashes2 = signedAttribute(si, oids::kCdHashes2);
  ASSERT_NE(cdHashes2, nullptr);
  ASSERT_EQ(X509_ATTRIBUTE_count(cdHashes2), int(c.cdHashes2Types.size()));
  for (size_t i = 0; i < c.cdHashes2Types.size(); ++i) {
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(cdHashes2, int(i));
    ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    // For a SEQUENCE, ASN1_TYPE holds the complete encoding including tag and length, so it
    // compares directly with the output of der::sequence.
    Bytes encoded = bytesOfString(value->value.sequence);
    Bytes expected = der::sequence({der::oid(digestOidOf(c.cdHashes2Types[i])),
                                    der::octetString(fullHashes.at(c.cdHashes2Types[i]))});
    EXPECT_EQ(encoded, expected) << "value " << i;
  }

  // CDHashes: the plist lists the truncated hashes in slot order.
  ASN1_TYPE* plistValue = X509_ATTRIBUTE_get0_type(signedAttribute(si, oids::kCdHashes), 0);
  Bytes xml = bytesOfString(plistValue->value.octet_string);
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(xml.data()), uint32_t(xml.size()), &root);
  std::unique_ptr<void, PlistDeleter> owned(root);
  plist_t list = plist_dict_get_item(root, "cdhashes");
  ASSERT_EQ(plist_array_get_size(list), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    char* data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(plist_array_get_item(list, i), &data, &length);
    Bytes hash(data, data + length);
    std::free(data);
    // The file lists its hashes in slot order too, so equal indexes belong to the same
    // CodeDirectory.
    EXPECT_EQ(hash, s.file.slices[0].cdHashes[i]);
  }

  // Holds for both orders, since the bytes as received are the bytes that were signed.
  EXPECT_TRUE(rawAttributesVerify(s, "leaf-tarvo"));
  // OpenSSL's sorting leaves values in DER order unchanged but swaps the strongest-first ones, so
  // the bytes it checks are then not those that were signed.
  EXPECT_EQ(opensslVerifies(s), c.opensslAccepts);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Agility,
    ::testing::Values(AgilityCase{"StrongestFirst",
                                  CdHashes2Order::kStrongestFirst,
                                  false,
                                  {HashType::kSha256, HashType::kSha1}},
                      AgilityCase{
                          "Der", CdHashes2Order::kDer, true, {HashType::kSha1, HashType::kSha256}}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(CmsSignature, WithoutSignedAttributesTheContentIsSignedDirectly) {
  SignOptions sign;
  sign.signedAttributes = false;
  Signed s = signedWith(sign);
  CmsPtr cms = testing::parseCms(s.cms);
  // -1 means that the attribute field is absent altogether; 0 would mean an empty set.
  EXPECT_EQ(CMS_signed_get_attr_count(onlySigner(cms.get())), -1);
  EXPECT_TRUE(opensslVerifies(s));
}

TEST(CmsSignature, IndefiniteLengthBerCarriesTheSameSignature) {
  SignOptions sign;
  sign.berIndefiniteLength = true;
  // Adding a token puts unsigned attributes into the message too, so the conversion is tried on a
  // fuller structure.
  sign.timestamp = TimestampOptions{};
  Signed s = signedWith(sign);
  ASSERT_GE(s.cms.size(), 4u);
  // 30 80 opens a SEQUENCE of indefinite length, and the two zero bytes at the end are its
  // end-of-contents mark.
  EXPECT_EQ(s.cms[0], 0x30);
  EXPECT_EQ(s.cms[1], 0x80);
  EXPECT_EQ(Bytes(s.cms.end() - 2, s.cms.end()), (Bytes{0, 0}));
  EXPECT_TRUE(opensslVerifies(s));
}

TEST(CmsFaults, EachFaultBreaksOnlyWhatItNames) {
  SignOptions wrongDigest;
  wrongDigest.faults.wrongMessageDigest = true;
  Signed s = signedWith(wrongDigest);
  // The altered digest was signed like any other, so the raw check passes; OpenSSL also compares
  // it with the content and refuses.
  EXPECT_TRUE(rawAttributesVerify(s, "leaf-tarvo"));
  EXPECT_FALSE(opensslVerifies(s));

  SignOptions corrupt;
  corrupt.faults.corruptSignatureValue = true;
  EXPECT_FALSE(rawAttributesVerify(signedWith(corrupt), "leaf-tarvo"));

  SignOptions adhocFlag;
  adhocFlag.faults.adhocFlagWithSignature = true;
  Signed flagged = signedWith(adhocFlag);
  // The flag sits inside the CodeDirectory and was set before signing, so the signature covers it
  // and still verifies.
  EXPECT_TRUE(opensslVerifies(flagged));
  EXPECT_TRUE(testing::parseCodeDirectory(flagged.codeDirectory).flags & kFlagAdhoc);

  SignOptions noAgility;
  noAgility.hashTypes = {HashType::kSha1, HashType::kSha256};
  noAgility.faults.omitCdHashAttributes = true;
  Signed bare = signedWith(noAgility);
  // With two CodeDirectories but neither attribute, the signature still verifies, since plain CMS
  // does not require them.
  EXPECT_TRUE(opensslVerifies(bare));
  CmsPtr cms = testing::parseCms(bare.cms);
  EXPECT_EQ(signedAttribute(onlySigner(cms.get()), oids::kCdHashes), nullptr);
  EXPECT_EQ(signedAttribute(onlySigner(cms.get()), oids::kCdHashes2), nullptr);
}

// The token of the signature and whether it verifies at its genTime.
struct TokenCheck {
  bool present = false;
  bool verifies = false;
  std::time_t genTime = 0;
};

// Finds the token among the unsigned attributes and verifies it over the signature value. With no
// token, the defaults are returned and nothing is verified.
TokenCheck checkToken(const Signed& s) {
  TokenCheck out;
  CmsPtr cms = testing::parseCms(s.cms);
  CMS_SignerInfo* si = onlySigner(cms.get());
  // A start position of -1 searches from the first attribute.
  int index = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (index < 0) return out;
  out.present = true;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, index), 0);
  // The value keeps its full encoding, so it can be parsed as a PKCS7 message directly.
  const unsigned char* cursor = ASN1_STRING_get0_data(value->value.sequence);
  std::unique_ptr<PKCS7, Pkcs7Deleter> token(
      d2i_PKCS7(nullptr, &cursor, ASN1_STRING_length(value->value.sequence)));
  EXPECT_TRUE(token);
  std::unique_ptr<TS_TST_INFO, TstInfoDeleter> info(PKCS7_to_TS_TST_INFO(token.get()));
  EXPECT_TRUE(info);
  std::tm parts{};
  ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &parts);
  // The token's time is UTC; timegm reads it as such, where mktime would apply the local time
  // zone.
  out.genTime = timegm(&parts);

  std::unique_ptr<TS_VERIFY_CTX, TsVerifyDeleter> ctx(TS_VERIFY_CTX_new());
  // Checks the version, the signature with its chain, and the imprint computed from the data
  // supplied below.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
  // The context takes ownership of this BIO and of the store below, and frees both; hence the
  // release() on the store.
  TS_VERIFY_CTX_set_data(
      ctx.get(), BIO_new_mem_buf(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature)));
  // The authority's chain is judged at the token's own time, so an authority that has since
  // expired still passes.
  TS_VERIFY_CTX_set_store(ctx.get(), testRootStore(out.genTime).release());
  out.verifies = TS_RESP_verify_token(ctx.get(), token.get()) == 1;
  ERR_clear_error();
  return out;
}

TEST(Timestamp, TokenByTheTestAuthorityVerifiesAtItsGenTime) {
  SignOptions sign;
  sign.signer = "leaf-expired-chain";
  sign.signingTime = k2022;
  sign.timestamp = TimestampOptions{};
  // One second after the signing time, so the expected value cannot be confused with signingTime.
  sign.timestamp->genTime = k2022 + 1;
  Signed s = signedWith(sign);
  TokenCheck token = checkToken(s);
  EXPECT_TRUE(token.present);
  EXPECT_TRUE(token.verifies);
  EXPECT_EQ(token.genTime, k2022 + 1);
  // The chain ended in 2024: valid at the token's time, not now.
  EXPECT_TRUE(opensslVerifies(s, k2022));
  EXPECT_FALSE(opensslVerifies(s));
}

TEST(Timestamp, TokenOverOtherDataFailsItsImprintAndNoOptionMeansNoToken) {
  SignOptions sign;
  sign.timestamp = TimestampOptions{};
  sign.timestamp->imprintOverOtherData = true;
  TokenCheck token = checkToken(signedWith(sign));
  EXPECT_TRUE(token.present);
  // The token is present and properly signed; what fails is the imprint, which covers other bytes
  // than the signature value.
  EXPECT_FALSE(token.verifies);
  EXPECT_FALSE(checkToken(signedWith(SignOptions{})).present);
}

}  // namespace
}  // namespace test_signer
