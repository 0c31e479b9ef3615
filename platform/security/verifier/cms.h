// The CMS signature over a CodeDirectory: its check, its signer chain and its signing time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

// One CodeDirectory as the CMS must bind it.
struct CodeDirectoryBinding {
  std::uint32_t slot = 0;
  std::uint8_t hashType = 0;
  std::vector<std::uint8_t> fullDigest;  // H(CodeDirectory) with its own hash type
};

struct CmsVerification {
  Status status;  // kNone only when everything below was established
  // Leaf first. The trusted chain when it verified; otherwise the CMS
  // certificates linked by issuer from the signer (for display only).
  std::vector<CertificateInfo> chain;
  bool anchorIsApple = false;
  bool anchorTrusted = false;
  bool expirationTolerated = false;  // see SliceSigningInfo
  std::optional<std::int64_t> secureTimestamp;
  std::optional<std::int64_t> signingTime;
  std::optional<std::string> leafOrganizationalUnit;
};

// Verifies the CMS signature blob payload `cms` of a slice: one signer, no
// embedded content, the signature over the received signed attributes (or
// over the primary CodeDirectory when there are none), messageDigest and
// contentType, CDHashes / CDHashes2 binding every CodeDirectory in
// `codeDirectories` (slot order, primary first), the timestamp token at its
// own time, the chain to a root at the timestamp's time or else
// `verificationTime` (none: now; without a timestamp a chain that fails on
// its dates only is accepted with expirationTolerated), critical extensions,
// and the leaf's code-signing usage. Whether the root is Apple's or trusted
// is said by anchorIsApple and anchorTrusted, from `trust`.
CmsVerification verifyCmsSignature(ByteView cms, ByteView primaryCodeDirectory,
                                   const std::vector<CodeDirectoryBinding>& codeDirectories,
                                   const TrustSettings& trust,
                                   std::optional<std::int64_t> verificationTime);

// Whether `der` decodes as a CMS ContentInfo (used by the fuzzer).
bool decodesAsCms(ByteView der);

}  // namespace platform::security
