#pragma once

// A small code-signing services interface in the shape product code expects:
// static code objects, their signing information, certificates' common
// names, compiled requirements and the validity check. Every function
// answers with a status: kSecStatusSuccess (0) or one of the nonzero values
// below; outputs are set only on success.
//
// Ownership: every Create/Copy function hands its caller a handle that owns
// the object; the handle's deleter is the matching release function, so an
// object is released on every path out of the caller's scope. Certificates
// are shared: a certificate handle stays valid after the signing
// information it came from is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/requirement.h"

namespace platform::security {

using OSStatus = std::int32_t;

inline constexpr OSStatus kSecStatusSuccess = 0;
inline constexpr OSStatus kSecStatusInvalidFlags = 1;        // a flag the call does not know
inline constexpr OSStatus kSecStatusMissingArgument = 2;     // a required handle was empty
inline constexpr OSStatus kSecStatusFileUnreadable = 3;      // missing, unreadable, not a file
inline constexpr OSStatus kSecStatusNotCode = 4;             // not a Mach-O or universal file
inline constexpr OSStatus kSecStatusUnsigned = 5;            // a checked slice has no signature
inline constexpr OSStatus kSecStatusSignatureInvalid = 6;    // structure, hashes or CMS wrong
inline constexpr OSStatus kSecStatusNoSigner = 7;            // ad hoc: intact, but no signer
inline constexpr OSStatus kSecStatusUntrusted = 8;           // no valid chain to a trusted anchor
inline constexpr OSStatus kSecStatusRequirementInvalid = 9;  // requirement text does not parse
inline constexpr OSStatus kSecStatusRequirementFailed = 10;  // code does not satisfy it

using SecCSFlags = std::uint32_t;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
// SecStaticCodeCheckValidity: check every slice of a universal file, not only
// the one a single-architecture caller reads (x86_64, else arm64).
inline constexpr SecCSFlags kSecCSCheckAllArchitectures = 1;
// SecCodeCopySigningInformation: include the certificates.
inline constexpr SecCSFlags kSecCSSigningInformation = 2;
// SecStaticCodeCheckValidity: leave bundle resources unchecked.
inline constexpr SecCSFlags kSecCSDoNotValidateResources = 4;

struct SecStaticCode;
struct SecRequirement;
struct SecCertificate;

void SecStaticCodeRelease(SecStaticCode* code);
void SecRequirementRelease(SecRequirement* requirement);

struct SecStaticCodeReleaser {
  void operator()(SecStaticCode* code) const { SecStaticCodeRelease(code); }
};
struct SecRequirementReleaser {
  void operator()(SecRequirement* requirement) const { SecRequirementRelease(requirement); }
};

using SecStaticCodeRef = std::unique_ptr<SecStaticCode, SecStaticCodeReleaser>;
using SecRequirementRef = std::unique_ptr<SecRequirement, SecRequirementReleaser>;
// Shared: released when the last holder lets go.
using SecCertificateRef = std::shared_ptr<const SecCertificate>;

// What the signing information of a code object holds. `certificates` is
// the entry kSecCodeInfoCertificates: present only when asked for with
// kSecCSSigningInformation and the code carries a certificate chain, leaf
// first, ending at the anchor.
struct SecSigningInformation {
  std::string identifier;  // empty when unsigned
  std::optional<std::string> teamIdentifier;
  std::vector<std::uint8_t> cdhash;  // 20 bytes; empty when unsigned
  std::optional<std::vector<SecCertificateRef>> certificates;
  // The code's own designated requirement, printed; none when it carries
  // none (ad hoc, unsigned) or it does not decode.
  std::optional<std::string> designatedRequirement;
};
using SecSigningInformationRef = std::unique_ptr<const SecSigningInformation>;

// A static code object for the file at `path`, checked later against
// `trust` (the anchors that count as Apple's, the system store). Only
// kSecCSDefaultFlags is accepted.
OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                     const TrustSettings& trust, SecStaticCodeRef& code);

// Signing information of the slice a single-architecture caller reads.
// Accepts kSecCSDefaultFlags or kSecCSSigningInformation. An unsigned file
// succeeds with information that holds no certificates.
OSStatus SecCodeCopySigningInformation(const SecStaticCode* code, SecCSFlags flags,
                                       SecSigningInformationRef& information);

// The subject's common name; `name` is none when the subject has none (still
// a success).
OSStatus SecCertificateCopyCommonName(const SecCertificate* certificate,
                                      std::optional<std::string>& name);

// A certificate from its DER bytes; kSecStatusMissingArgument when they are
// no certificate.
OSStatus SecCertificateCreateWithData(const std::vector<std::uint8_t>& der,
                                      SecCertificateRef& certificate);

// The certificate's OpenSSL object, borrowed for the handle's lifetime.
const X509* SecCertificateGetX509(const SecCertificate* certificate);

// Compiles requirement text. Only kSecCSDefaultFlags is accepted. On a parse
// failure answers kSecStatusRequirementInvalid and, when `error` is given,
// stores where and why.
OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                        SecRequirementRef& requirement,
                                        RequirementError* error = nullptr);

// The tree of a compiled requirement; `requirement` must not be null.
const RequirementExpression& SecRequirementGetExpression(const SecRequirement* requirement);

// Success when every checked slice is validly signed by a certificate chain
// and, when `requirement` is given, satisfies it. Accepts
// kSecCSCheckAllArchitectures and kSecCSDoNotValidateResources. `detail`,
// when given, receives a sentence on the first failure.
OSStatus SecStaticCodeCheckValidity(const SecStaticCode* code, SecCSFlags flags,
                                    const SecRequirement* requirement,
                                    std::string* detail = nullptr);

// What the evaluation of a requirement is given about a slice whose validity
// check succeeded. Borrows the slice's certificates.
EvaluationContext evaluationContextOf(const SliceSigningInfo& verifiedSlice);

// The slice's designated requirement (slot 2, type 3), printed; none when the
// slice carries none or its requirement set does not decode.
std::optional<std::string> designatedRequirementOf(const SliceSigningInfo& slice);

}  // namespace platform::security
