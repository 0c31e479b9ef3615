// Our declarations of the part of the Security framework the validator calls (static code, signing information, certificates' common names, requirements), written from Apple's documentation; on macOS the SDK's header is used instead.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
// https://developer.apple.com/documentation/security/security-framework-result-codes
// https://developer.apple.com/documentation/security/code-signing-services-result-codes
typedef int32_t OSStatus;
enum {
  errSecSuccess = 0,
  errSecParam = -50,                    // one or more parameters were not valid
  errSecInternal = -26276,              // an internal error occurred
  errSecCSInvalidFlags = -67070,        // invalid or inappropriate flags
  errSecCSObjectRequired = -67069,      // a required object argument was NULL
  errSecCSStaticCodeNotFound = -67068,  // no code at the given path
  errSecCSUnsigned = -67062,            // the code is not signed at all
  errSecCSSignatureFailed = -67061,     // invalid signature (code or signature modified)
  errSecCSReqInvalid = -67052,          // invalid requirement
  errSecCSReqUnsupported = -67051,      // unsupported requirement
  errSecCSReqFailed = -67050,           // the code failed to satisfy the requirement
  errSecCSBadObjectFormat = -67049,     // object file format invalid or unsuitable
  errSecCSInternalError = -67048,       // internal error in code signing services
  errSecCSBadBundleFormat = -67028,     // bundle format unrecognized, invalid, or unsuitable
  errSecCSSignatureUntrusted = -66996,  // the signature is valid but the signer is not trusted
};

// The trust evaluation's own results that the code-signing calls pass on
// (cssmerr.h, included by the framework's umbrella header).
enum {
  CSSMERR_TP_CERT_EXPIRED = -2147409654,        // a certificate has expired
  CSSMERR_TP_CERT_NOT_VALID_YET = -2147409653,  // a certificate is not yet valid
};

// Flags of the code-signing calls.
// https://developer.apple.com/documentation/security/seccsflags
// https://developer.apple.com/documentation/security/code-signing-information-flags
typedef uint32_t SecCSFlags;
// One enumeration, so that the flags combine without mixing enumeration types.
enum {
  kSecCSDefaultFlags = 0,
  kSecCSCheckAllArchitectures = 1u << 0,      // validation: every architecture
  kSecCSDoNotValidateResources = 1u << 2,     // validation: leave bundle resources alone
  kSecCSSigningInformation = 1u << 1,         // signing information: certificates and more
  kSecCSConsiderExpiration = 1u << 31,        // validation: expired certificates are invalid
};

// CodeDirectory flags (the signer's options) that validation honours.
// https://developer.apple.com/documentation/security/seccodesignatureflags
enum {
  kSecCodeSignatureForceExpiration = 0x0400,  // expiration is considered on every validation
};

typedef const struct SecStaticCodeOpaque* SecStaticCodeRef;
typedef struct SecRequirementOpaque* SecRequirementRef;
typedef struct SecCertificateOpaque* SecCertificateRef;

// https://developer.apple.com/documentation/security/secstaticcodecreatewithpath(_:_:_:)
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode);

// https://developer.apple.com/documentation/security/seccodecopysigninginformation(_:_:_:)
// https://developer.apple.com/documentation/security/kseccodeinfocertificates
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information);
extern const CFStringRef kSecCodeInfoCertificates;

// https://developer.apple.com/documentation/security/seccertificatecopycommonname(_:_:)
OSStatus SecCertificateCopyCommonName(SecCertificateRef certificate, CFStringRef* commonName);

// https://developer.apple.com/documentation/security/secrequirementcreatewithstring(_:_:_:)
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);

// https://developer.apple.com/documentation/security/secstaticcodecheckvalidity(_:_:_:)
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement);

#ifdef __cplusplus
}
#endif
