// The CMS SignedData of an embedded signature, and RFC 3161 timestamp
// tokens, assembled by hand so that attribute and certificate order are the
// caller's choice. Detached content, SHA-256 digests, RSA or ECDSA keys.
#pragma once

#include <ctime>
#include <functional>

#include "tests/support/test-signer/signer/code_directory.h"
#include "tests/support/test-signer/signer/pki.h"

namespace test_signer {

// Order of the values of the CDHashes2 attribute.
enum class CdHashes2Order {
  kStrongestFirst,  // as the platform's signer emits them: not DER order with two values
  kDer,             // sorted by encoding, as DER demands
};

// How an RSA key makes the signature value; EC keys always sign ECDSA.
enum class RsaPadding { kPkcs1, kPss };

// The signatureAlgorithm a SignerInfo declares, whatever made the value.
enum class DeclaredAlgorithm {
  kAsSigned,       // the algorithm that made the value
  kRsaEncryption,  // rsaEncryption, as the platform's signer writes it
  kSha256WithRsa,  // sha256WithRSAEncryption
  kPss,            // RSASSA-PSS with SHA-256, MGF1-SHA-256, salt 32
  kPssSha384,      // RSASSA-PSS naming SHA-384 while the digest is SHA-256
  kEcdsaSha256,    // ecdsa-with-SHA256
  kUnknown,        // an OID no verifier knows
};

struct SignedCodeDirectory {
  HashType type;
  Bytes bytes;  // the whole CodeDirectory blob
};

struct TimestampRequest {
  const Identity* authority = nullptr;
  std::vector<const X509*> certificates;  // embedded in the token, in this order
  std::time_t genTime = 0;
  uint64_t serial = 1;
  // The imprint covers other bytes than the signature value: a token taken
  // from another signature.
  bool imprintOverOtherData = false;
};

struct CmsRequest {
  const Identity* signer = nullptr;
  std::vector<const X509*> certificates;  // embedded, in this order
  Bytes content;                          // the signed content: the slot-0 CodeDirectory
  // Without signed attributes the signature covers the content itself, and
  // none of the attributes below is written.
  bool signedAttributes = true;
  std::time_t signingTime = 0;
  // CodeDirectories in slot order, for CDHashes and CDHashes2; empty: neither.
  std::vector<SignedCodeDirectory> agility;
  CdHashes2Order cdHashes2Order = CdHashes2Order::kStrongestFirst;
  bool wrongMessageDigest = false;
  bool corruptSignatureValue = false;
  // Makes the CDHashes attribute's value out of cdHashesPlist(agility).
  std::function<Bytes(const Bytes&)> rewriteCdHashes;
  // The eContentType the SignedData declares (dotted OID); empty: id-data,
  // which the contentType attribute always says.
  std::string encapsulatedContentType;
  RsaPadding padding = RsaPadding::kPkcs1;
  DeclaredAlgorithm declaredAlgorithm = DeclaredAlgorithm::kAsSigned;
  std::optional<TimestampRequest> timestamp;
  // BER with indefinite lengths around the SignedData and its direct parts,
  // as some of the platform's signatures come; the signed bytes are the same.
  bool indefiniteLength = false;
};

// DER ContentInfo of the signature, or why it could not be made.
Result<Bytes> buildCmsSignature(const CmsRequest& request);

// DER ContentInfo of a timestamp token over `signatureValue`.
Result<Bytes> buildTimestampToken(const TimestampRequest& request,
                                  std::span<const uint8_t> signatureValue);

// The CDHashes attribute's plist: {cdhashes = [cdhash of each CD]} in XML.
Bytes cdHashesPlist(const std::vector<SignedCodeDirectory>& codeDirectories);

namespace oids {
constexpr const char* kData = "1.2.840.113549.1.7.1";
constexpr const char* kSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kContentType = "1.2.840.113549.1.9.3";
constexpr const char* kMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kSigningTime = "1.2.840.113549.1.9.5";
constexpr const char* kTimeStampToken = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kSigningCertificate = "1.2.840.113549.1.9.16.2.12";
constexpr const char* kTstInfo = "1.2.840.113549.1.9.16.1.4";
constexpr const char* kCdHashes = "1.2.840.113635.100.9.1";
constexpr const char* kCdHashes2 = "1.2.840.113635.100.9.2";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha384 = "2.16.840.1.101.3.4.2.2";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kMgf1 = "1.2.840.113549.1.1.8";
constexpr const char* kRsassaPss = "1.2.840.113549.1.1.10";
constexpr const char* kSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr const char* kEcdsaWithSha256 = "1.2.840.10045.4.3.2";
constexpr const char* kTestUnknownAlgorithm = "1.3.6.1.4.1.55555.7.3";
constexpr const char* kTestTimestampPolicy = "1.3.6.1.4.1.55555.7.2";
}  // namespace oids

}  // namespace test_signer
