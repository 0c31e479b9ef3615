// The verifier's interface: static code, signing information per slice, validity check and trust settings.
#pragma once

// The verifier of Mach-O embedded code signatures: a static code object for
// a file, its signing information per slice, and the validity check.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/verifier/apple_anchors.h"
#include "platform/security/verifier/openssl_handles.h"

namespace platform::security {

// What went wrong, coarse enough to branch on; the Status carries the detail.
enum class SignatureError {
  kNone = 0,
  kFileUnreadable,               // missing, unreadable, not a regular file, or empty
  kNotMachO,                     // no Mach-O or universal magic at the start
  kMalformedContainer,           // fat table or Mach-O header/load commands broken
  kArchitectureNotFound,         // no slice to check (single-architecture mode)
  kUnsigned,                     // the slice has no LC_CODE_SIGNATURE
  kMalformedSignature,           // SuperBlob, blob index or a blob is broken
  kMalformedCodeDirectory,       // a CodeDirectory fails its structural checks
  kPageHashMismatch,             // a code page differs from its slot (Status::page)
  kSpecialSlotMismatch,          // a blob or bundle file differs from its special slot
  kMissingBlob,                  // a special slot is set but its blob is absent
  kUnboundBlob,                  // a blob is present that no special slot binds
  kAdHocSigned,                  // integrity intact, but no signer (no CMS)
  kMalformedCms,                 // the CMS blob does not decode as expected
  kSignatureInvalid,             // the CMS signature or message digest does not verify
  kCodeDirectoryHashesMismatch,  // CDHashes / CDHashes2 do not bind every CodeDirectory
  kUntrustedChain,               // no chain to a trusted anchor
  kCertificateExpired,           // a chain certificate has expired by the check time
  kCertificateNotYetValid,       // a chain certificate is not yet valid at the check time
  kUnhandledCriticalExtension,   // a critical extension that is not allowed at its depth
  kNotCodeSigningCertificate,    // the leaf lacks the code-signing extended key usage
  kTeamMismatch,                 // CodeDirectory team differs from the leaf's OU, or CDs disagree
  kResourceSealBroken,           // bundle resources differ from _CodeSignature/CodeResources
};

// The outcome of an operation. `ok()` only for kNone. The other fields say
// where the problem lies when they apply; `message` is a complete sentence
// for people ("x86_64: page 3 hash mismatch").
struct Status {
  SignatureError error = SignatureError::kNone;
  std::string message;
  std::string architecture;             // the slice, e.g. "x86_64"; empty for the file
  std::optional<std::uint32_t> slot;    // SuperBlob slot (0, 2, 0x1000, 0x10000...)
  std::optional<std::uint32_t> page;    // code page index for kPageHashMismatch
  std::optional<int> certificateDepth;  // 0 = leaf, in chain order

  bool ok() const { return error == SignatureError::kNone; }
  static Status success() { return {}; }
};

// Text name of an error, e.g. "page hash mismatch".
const char* signatureErrorName(SignatureError error);

// The modelled Mac's trust settings. A signature's chain ends at any sound
// self-signed root it carries (the platform's static check evaluates the
// chain with implicit anchors: StaticCode.cpp, SecStaticCode::verifySignature,
// CSSM_TP_ACTION_IMPLICIT_ANCHORS without kSecCSCheckTrustedAnchors); what is
// said here decides whether that root is Apple's and whether it is trusted,
// which only a requirement asks. Nothing in here is read from the machine
// except the system store when `useSystemTrustStore` is set.
struct TrustSettings {
  // Roots that count as Apple's ("anchor apple generic"), and as trusted: a
  // certificate of the signature whose SHA-256 matches, that is self-signed
  // and self-verifies.
  std::vector<Sha256Fingerprint> appleAnchorFingerprints = defaultAppleAnchorFingerprints();
  // Further trusted roots (not Apple's): given as certificates, or as
  // fingerprints of self-signed certificates carried in the signature.
  std::vector<SharedCertificate> extraAnchors;
  std::vector<Sha256Fingerprint> extraAnchorFingerprints;
  // Also count the system's anchors (system_trust_store.h) as trusted, and
  // complete a chain that carries no root of its own from them.
  bool useSystemTrustStore = true;
};

inline constexpr unsigned kMaxHashThreads = 64;
// The platform's own checks hash over the cores this process may run on, at
// most this many: more threads than cores only contend, and a few already
// reach the speed at which the pages come from memory.
inline constexpr unsigned kDefaultHashThreadLimit = 4;
unsigned defaultHashThreads();

// The CodeDirectory flag that makes an expired chain fail even without a
// secure timestamp (kSecCodeSignatureForceExpiration).
inline constexpr std::uint32_t kCodeDirectoryFlagForceExpiration = 0x0400;

// The running CPU of the modelled Mac: arm64 unless the project was
// configured with VALIDATOR_MAC_CPU=x86_64.
std::int32_t modelledMacCpuType();

struct VerifyOptions {
  // Every slice of a universal file; otherwise only the slice the running
  // CPU would load (see nativeCpuType).
  bool allArchitectures = true;
  // The running CPU of the modelled Mac. A single-architecture check and the
  // signing information read the slice of this type, else the first slice
  // (macho++.cpp, Universal::architecture() and Universal::bestNativeArch).
  std::int32_t nativeCpuType = modelledMacCpuType();
  // kSecCSConsiderExpiration: a chain that is valid only when its expiry is
  // tolerated (no secure timestamp) fails.
  bool considerExpiration = false;
  // Do not check bundle resources (Info.plist, _CodeSignature/CodeResources).
  bool skipResources = false;
  // Also apply the platform's strict structural rules (checkStrictLayout),
  // which its own command-line verifier uses and the validator's call does not.
  bool strictValidation = false;
  // With strictValidation: a sealed symbolic link must stay inside the
  // bundle, in what its seal covers, or lead into /System/ or /Library/.
  bool restrictSymlinks = false;
  // Checks the chain at this time (seconds since the Unix epoch) when the
  // signature has no valid secure timestamp; none means now. Without a
  // timestamp a chain that fails only on its dates is checked again
  // tolerating them (SliceSigningInfo::expirationTolerated).
  std::optional<std::int64_t> verificationTime;
  TrustSettings trust;
  // Threads over which the page hashes of a slice are spread (1 = caller's;
  // at most kMaxHashThreads are started).
  unsigned hashThreads = 1;
};

struct CertificateInfo {
  SharedCertificate certificate;
  std::optional<std::string> commonName;  // none when the subject has no CN
  Sha256Fingerprint sha256{};
};

struct CodeDirectoryHash {
  std::uint32_t slot = 0;              // 0 or 0x1000..0x1004
  std::uint8_t hashType = 0;           // 1 SHA-1, 2 SHA-256, 3 SHA-256/20, 4 SHA-384
  std::vector<std::uint8_t> fullHash;  // H(CodeDirectory) with its own hash type
};

// What one slice says about its signature. Fields stay empty for what the
// slice does not carry (unsigned: only the architecture).
struct SliceSigningInfo {
  std::string architecture;  // "x86_64", "arm64", "i386", "arm", or "cpu 0x..."
  std::int32_t cpuType = 0;
  std::int32_t cpuSubtype = 0;
  std::uint64_t offset = 0;  // slice start within the file
  std::uint64_t size = 0;

  bool hasSignature = false;  // LC_CODE_SIGNATURE and a primary CodeDirectory
  bool adHoc = false;         // no CMS signer
  std::string identifier;
  std::optional<std::string> teamId;
  std::uint32_t codeDirectoryFlags = 0;
  std::uint32_t codeDirectoryVersion = 0;
  std::uint8_t hashType = 0;                       // of the strongest CodeDirectory
  std::vector<std::uint8_t> cdhash;                // 20 bytes, strongest CodeDirectory
  std::vector<CodeDirectoryHash> codeDirectories;  // slot order
  std::vector<std::uint8_t> requirementsBlob;      // raw slot-2 bytes; empty when absent
  std::vector<std::uint8_t> entitlementsBlob;      // raw slot-5 bytes; empty when absent

  // Leaf first, in chain order, ending at the anchor. When the chain did not
  // verify these are only what the signature claims:
  // the CMS certificates linked by issuer from the signer, for display.
  // Empty when ad hoc, unsigned, or when the CMS could not be read.
  std::vector<CertificateInfo> certificates;
  bool anchorIsApple = false;  // anchor's fingerprint is in appleAnchorFingerprints
  bool anchorTrusted = false;  // the anchor is a root the trust settings trust
  // The chain holds only when its certificates' dates are not checked: no
  // secure timestamp, and a certificate expired (or not yet valid) at the
  // check time. Valid unless expiration is considered.
  bool expirationTolerated = false;
  std::optional<std::int64_t> secureTimestamp;  // genTime of a verified timestamp token
  std::optional<std::int64_t> signingTime;      // the signer's own claim; not trusted
};

// Result of checking a file: the file's status (the first problem found,
// or success) and each examined slice with its own status.
struct SliceReport {
  SliceSigningInfo info;
  Status status;
};

struct SignatureReport {
  Status status;
  std::string format;               // "Mach-O thin (arm64)", "Mach-O universal (x86_64 arm64)"
  std::vector<SliceReport> slices;  // the examined slices, in file order
  // Index into `slices` of the one a single-architecture caller reads
  // (the native CPU's, else the first); nullopt when `slices` is empty.
  std::optional<std::size_t> primarySlice;
};

class MappedFile;

// A read-only view of one code file. Maps the file once; every check reads
// the mapping, never a copy. Not copyable; safe to use from one thread at a
// time.
class StaticCode {
 public:
  // Opens `path`. Fails with kFileUnreadable (missing, unreadable, a folder,
  // empty) or kNotMachO / kMalformedContainer (the fat table or a Mach-O
  // header is not sound). On success `code` owns the mapping.
  static Status createWithPath(const std::string& path, std::unique_ptr<StaticCode>& code);

  ~StaticCode();
  StaticCode(const StaticCode&) = delete;
  StaticCode& operator=(const StaticCode&) = delete;

  const std::string& path() const { return path_; }

  // Signing information: structure, CMS, certificate chain and timestamp of
  // the selected slices, without hashing the code pages. Per-slice status
  // says what could not be established.
  SignatureReport signingInformation(const VerifyOptions& options) const;

  // Full validity check of the selected slices: everything above plus every
  // page and special-slot hash and, unless skipped, the resource seal.
  // `report.status` is success only when every examined slice is valid and
  // signed by a certificate chain (ad hoc fails with kAdHocSigned).
  SignatureReport checkValidity(const VerifyOptions& options) const;

 private:
  StaticCode(std::string path, std::unique_ptr<MappedFile> file);
  SignatureReport examine(const VerifyOptions& options, bool hashCode) const;

  std::string path_;
  std::unique_ptr<MappedFile> file_;
};

}  // namespace platform::security
