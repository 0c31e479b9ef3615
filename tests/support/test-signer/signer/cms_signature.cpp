/*
 * Assembles CMS signatures and timestamp tokens from DER pieces, using OpenSSL for the signing and
 * for encoding certificate parts. Both builders follow the same path: collect signed attributes in
 * a SignerInput, let signedValue sign them, wrap the value in a SignerInfo and put that into a
 * ContentInfo. For a code signature the timestamp comes in between, because it covers the finished
 * signature value and travels as an unsigned attribute. Failures pass upward as a Result with its
 * error text.
 */
#include "tests/support/test-signer/signer/cms_signature.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <plist/plist.h>

#include <algorithm>

#include "tests/support/test-signer/signer/der.h"

namespace test_signer {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
struct PlistTextDeleter {
  void operator()(char* p) const { plist_to_xml_free(p); }
};

// An Attribute is a SEQUENCE of its type and a SET of values. The values stay in the caller's
// order, which is what lets CDHashes2 depart from DER sorting.
Bytes attribute(const char* dottedOid, const std::vector<Bytes>& values) {
  return der::sequence({der::oid(dottedOid), der::setInOrder(values)});
}

Bytes sha256(std::span<const uint8_t> data) { return fullDigest(HashType::kSha256, data); }

// Used both for signing and in the declared parameters; the two must agree or a verifier rejects
// the PSS signature. It equals the SHA-256 digest length.
constexpr int kPssSaltLength = 32;

bool isEcKey(const EVP_PKEY& key) { return EVP_PKEY_get_base_id(&key) == EVP_PKEY_EC; }

// RSASSA-PSS-params: hash, MGF1 over SHA-256, salt length (trailer default).
Bytes pssAlgorithm(const char* hashOid) {
  // Only the hash field follows `hashOid`. MGF1 stays on SHA-256, so naming SHA-384 changes the
  // declaration and not how the value is made.
  return der::sequence({der::oid(oids::kRsassaPss),
                        der::sequence({
                            der::contextTag(0, der::algorithm(hashOid)),
                            der::contextTag(1, der::sequence({der::oid(oids::kMgf1),
                                                              der::algorithm(oids::kSha256)})),
                            der::contextTag(2, der::integer(kPssSaltLength)),
                        })});
}

// Chooses what is declared, independently of how signWithSha256 signs. kAsSigned resolves to a
// concrete algorithm and calls itself once: an EC key gives ECDSA whatever the padding, an RSA key
// follows `padding`.
Bytes signatureAlgorithmOf(const EVP_PKEY& key, RsaPadding padding, DeclaredAlgorithm declared) {
  switch (declared) {
    case DeclaredAlgorithm::kAsSigned:
      if (isEcKey(key)) return signatureAlgorithmOf(key, padding, DeclaredAlgorithm::kEcdsaSha256);
      return signatureAlgorithmOf(key, padding,
                                  padding == RsaPadding::kPss ? DeclaredAlgorithm::kPss
                                                              : DeclaredAlgorithm::kSha256WithRsa);
    case DeclaredAlgorithm::kRsaEncryption:
      return der::algorithm(oids::kRsaEncryption);
    case DeclaredAlgorithm::kSha256WithRsa:
      return der::algorithm(oids::kSha256WithRsa);
    case DeclaredAlgorithm::kPss:
      return pssAlgorithm(oids::kSha256);
    case DeclaredAlgorithm::kPssSha384:
      return pssAlgorithm(oids::kSha384);
    case DeclaredAlgorithm::kEcdsaSha256:
      // The OID stands alone, since ecdsa-with-SHA256 has no parameters, not even NULL.
      return der::sequence({der::oid(oids::kEcdsaWithSha256)});
    case DeclaredAlgorithm::kUnknown:
      return der::algorithm(oids::kTestUnknownAlgorithm);
  }
  // Reached only for a value outside the enumerators.
  return {};
}

Result<Bytes> signWithSha256(EVP_PKEY& key, RsaPadding padding, std::span<const uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by `ctx`, so it is not freed here.
  EVP_PKEY_CTX* keyContext = nullptr;
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &keyContext, EVP_sha256(), nullptr, &key) != 1) {
    return Result<Bytes>::failure("cannot start a SHA-256 signature");
  }
  // The padding has to be set after the init call and before signing. EC keys skip this, as RSA
  // options do not apply to them.
  if (padding == RsaPadding::kPss && !isEcKey(key) &&
      (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, EVP_sha256()) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, kPssSaltLength) != 1)) {
    return Result<Bytes>::failure("cannot set up RSASSA-PSS");
  }
  // With a null output buffer this only reports the largest possible signature size.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    return Result<Bytes>::failure("cannot start a SHA-256 signature");
  }
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    return Result<Bytes>::failure("signing failed");
  }
  // The second call stored the actual length. A DER-encoded ECDSA signature is often shorter than
  // the maximum, and leftover zero bytes would end up in the OCTET STRING.
  signature.resize(length);
  return {std::move(signature), {}};
}

// Identifies the signer's certificate by issuer name and serial number. Each i2d function runs
// twice, first with null to learn the size and then to write.
Bytes issuerAndSerialNumber(const X509& certificate) {
  Bytes issuer(static_cast<size_t>(i2d_X509_NAME(X509_get_issuer_name(&certificate), nullptr)));
  // i2d advances the pointer it is given past the output, so a separate cursor is passed instead
  // of the buffer's own start.
  uint8_t* cursor = issuer.data();
  i2d_X509_NAME(X509_get_issuer_name(&certificate), &cursor);
  const ASN1_INTEGER* serialNumber = X509_get0_serialNumber(&certificate);
  Bytes serial(static_cast<size_t>(i2d_ASN1_INTEGER(serialNumber, nullptr)));
  cursor = serial.data();
  i2d_ASN1_INTEGER(serialNumber, &cursor);
  return der::sequence({issuer, serial});
}

// The [0] tag takes the place of the SET tag, so the certificates are simply concatenated,
// unsorted and in the caller's order.
Bytes certificateSet(const std::vector<const X509*>& certificates) {
  Bytes content;
  for (const X509* certificate : certificates) append(content, derOf(*certificate));
  return der::contextTag(0, content);
}

// Signs the attributes (as a SET, the way they are verified) or, without any,
// the content digest itself.
struct SignerInput {
  // Not owned; it must be non-null and outlive this struct, as its key and certificate are both
  // dereferenced.
  const Identity* signer;
  Bytes signedAttributes;  // the concatenated Attribute encodings; empty: none
  Bytes content;
  bool corruptSignatureValue = false;
  RsaPadding padding = RsaPadding::kPkcs1;
  DeclaredAlgorithm declaredAlgorithm = DeclaredAlgorithm::kAsSigned;
};

// Attributes are signed under the SET tag 0x31, although signerInfo embeds the same bytes under
// [0]. CMS requires this, so a verifier has to swap the tag back before it checks.
Result<Bytes> signedValue(const SignerInput& input) {
  Bytes toSign =
      input.signedAttributes.empty() ? input.content : der::tlv(0x31, input.signedAttributes);
  Result<Bytes> signature = signWithSha256(*input.signer->key, input.padding, toSign);
  // Flips one bit of the last byte, keeping the length and the surrounding encoding intact.
  if (signature && input.corruptSignatureValue) signature.value->back() ^= 0x01;
  return signature;
}

// The field order is fixed by CMS: version, signer, digest algorithm, [0] signed attributes,
// signature algorithm, value, [1] unsigned attributes. Version 1 goes with identification by
// issuer and serial number. Empty attribute sets are left out altogether instead of being written
// as empty fields.
Bytes signerInfo(const SignerInput& input, const Bytes& signature,
                 const Bytes& unsignedAttributes) {
  Bytes out = der::join({der::integer(1), issuerAndSerialNumber(*input.signer->certificate),
                         der::algorithm(oids::kSha256)});
  if (!input.signedAttributes.empty()) append(out, der::contextTag(0, input.signedAttributes));
  append(out,
         signatureAlgorithmOf(*input.signer->key, input.padding, input.declaredAlgorithm));
  append(out, der::octetString(signature));
  if (!unsignedAttributes.empty()) append(out, der::contextTag(1, unsignedAttributes));
  return der::tlv(0x30, out);
}

// Callers pass version 1 for id-data content and 3 for a token, whose content type is not id-data.
Bytes contentInfo(uint64_t version, const Bytes& encapsulatedContent,
                  const std::vector<const X509*>& certificates, const Bytes& signer) {
  Bytes signedData = der::sequence({
      der::integer(version),
      der::setInOrder({der::algorithm(oids::kSha256)}),
      encapsulatedContent,
      certificateSet(certificates),
      der::setInOrder({signer}),
  });
  return der::sequence({der::oid(oids::kSignedData), der::contextTag(0, signedData)});
}

std::vector<Bytes> cdHashes2Values(const std::vector<SignedCodeDirectory>& codeDirectories,
                                   CdHashes2Order order) {
  std::vector<std::pair<size_t, Bytes>> ranked;  // {digest size, value}
  for (const SignedCodeDirectory& cd : codeDirectories) {
    // CDHashes2 carries the full digest, unlike the truncated hashes of the CDHashes plist.
    Bytes digest = fullDigest(cd.type, cd.bytes);
    ranked.emplace_back(hashSizeOf(cd.type),
                        der::sequence({der::oid(digestOidOf(cd.type)), der::octetString(digest)}));
  }
  // With SHA-1 and SHA-256 the two orders differ. The SHA-1 value encodes to 30 1d and the SHA-256
  // value to 30 2d, so DER puts SHA-1 first, while ranking by digest size (32 over 20 bytes) puts
  // SHA-256 first.
  if (order == CdHashes2Order::kDer) {
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.second.begin(), a.second.end(), b.second.begin(),
                                          b.second.end());
    });
  } else {
    // The stable sort keeps slot order between digests of equal size.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  std::vector<Bytes> values;
  for (auto& [rank, value] : ranked) values.push_back(std::move(value));
  return values;
}

Bytes codeSigningAttributes(const CmsRequest& request) {
  Bytes digest = sha256(request.content);
  // Changed before signing, so the signature over the attributes still holds and only the
  // comparison with the content fails.
  if (request.wrongMessageDigest) digest.front() ^= 0xff;
  Bytes out = der::join({
      attribute(oids::kContentType, {der::oid(oids::kData)}),
      attribute(oids::kSigningTime, {der::utcTime(request.signingTime)}),
      attribute(oids::kMessageDigest, {der::octetString(digest)}),
  });
  if (!request.agility.empty()) {
    append(out,
           attribute(oids::kCdHashes2, cdHashes2Values(request.agility, request.cdHashes2Order)));
    Bytes plist = cdHashesPlist(request.agility);
    // An unset function leaves the plist as it is. The rewritten bytes are what gets signed.
    if (request.rewriteCdHashes) plist = request.rewriteCdHashes(plist);
    append(out, attribute(oids::kCdHashes, {der::octetString(plist)}));
  }
  return out;
}

}  // namespace

Bytes cdHashesPlist(const std::vector<SignedCodeDirectory>& codeDirectories) {
  std::unique_ptr<void, PlistDeleter> root(plist_new_dict());
  plist_t list = plist_new_array();
  for (const SignedCodeDirectory& cd : codeDirectories) {
    Bytes hash = cdHash(cd.type, cd.bytes);
    // The array takes ownership of the new node, and the dictionary later takes the array, so
    // freeing the root releases everything.
    plist_array_append_item(
        list, plist_new_data(reinterpret_cast<const char*>(hash.data()), hash.size()));
  }
  plist_dict_set_item(root.get(), "cdhashes", list);
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &text, &length);
  std::unique_ptr<char, PlistTextDeleter> owned(text);
  return text == nullptr ? Bytes{} : Bytes(text, text + length);
}

// Signs a TSTInfo whose imprint is the SHA-256 of the signature value, which ties the token to
// that one signature.
Result<Bytes> buildTimestampToken(const TimestampRequest& request,
                                  std::span<const uint8_t> signatureValue) {
  if (request.authority == nullptr) return Result<Bytes>::failure("timestamp without authority");
  Bytes imprinted(signatureValue.begin(), signatureValue.end());
  // One extra byte changes the imprint, yet the token itself remains well formed and correctly
  // signed.
  if (request.imprintOverOtherData) imprinted.push_back(0);
  Bytes tstInfo = der::sequence({
      der::integer(1), der::oid(oids::kTestTimestampPolicy),
      der::sequence({der::algorithm(oids::kSha256), der::octetString(sha256(imprinted))}),
      der::integer(request.serial), der::generalizedTime(request.genTime),
      der::sequence({der::integer(1)}),  // accuracy: one second
  });
  // The signingCertificate attribute in its first version identifies the certificate by SHA-1,
  // whatever digest the token uses.
  Bytes certificateHash = fullDigest(HashType::kSha1, derOf(*request.authority->certificate));
  // The attributes are never empty here, so signedValue does not look at the content and it can
  // stay empty. Padding and declared algorithm keep their defaults.
  SignerInput signer{
      request.authority,
      der::join({
          attribute(oids::kContentType, {der::oid(oids::kTstInfo)}),
          attribute(oids::kSigningTime, {der::utcTime(request.genTime)}),
          attribute(oids::kMessageDigest, {der::octetString(sha256(tstInfo))}),
          attribute(oids::kSigningCertificate, {der::sequence({der::sequence({der::sequence(
                                                   {der::octetString(certificateHash)})})})}),
      }),
      {},
  };
  Result<Bytes> signature = signedValue(signer);
  if (!signature) return signature;
  Bytes encapsulated =
      der::sequence({der::oid(oids::kTstInfo), der::contextTag(0, der::octetString(tstInfo))});
  return {
      contentInfo(3, encapsulated, request.certificates, signerInfo(signer, *signature.value, {})),
      {}};
}

Result<Bytes> buildCmsSignature(const CmsRequest& request) {
  if (request.signer == nullptr) return Result<Bytes>::failure("signature without signer");
  SignerInput signer{request.signer,
                     request.signedAttributes ? codeSigningAttributes(request) : Bytes{},
                     request.content,         request.corruptSignatureValue,
                     request.padding,         request.declaredAlgorithm};
  Result<Bytes> signature = signedValue(signer);
  if (!signature) return signature;

  Bytes unsignedAttributes;
  if (request.timestamp) {
    // The token covers the value as it will be embedded, so after corruptSignatureValue it covers
    // the corrupted bytes.
    Result<Bytes> token = buildTimestampToken(*request.timestamp, *signature.value);
    if (!token) return token;
    unsignedAttributes = attribute(oids::kTimeStampToken, {*token.value});
  }
  // Only the content type is written and no content, which makes the signature detached: a
  // verifier must supply the CodeDirectory itself.
  Bytes encapsulated = der::sequence({der::oid(request.encapsulatedContentType.empty()
                                                   ? oids::kData
                                                   : request.encapsulatedContentType.c_str())});
  Bytes out = contentInfo(1, encapsulated, request.certificates,
                          signerInfo(signer, *signature.value, unsignedAttributes));
  // ContentInfo, [0], SignedData, and the SignedData's members.
  constexpr int kOuterLevels = 4;
  // Comes last and rewrites only the outer levels, so the deeper signed attributes keep the
  // encoding that was signed.
  if (request.indefiniteLength) out = der::withIndefiniteLengths(out, kOuterLevels);
  return {std::move(out), {}};
}

}  // namespace test_signer
