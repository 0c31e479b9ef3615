// Just enough DER reading for the CMS signature: elements, children, signed attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/security/verifier/byte_view.h"

namespace platform::security {

// One BER/DER element as it was received: OpenSSL re-encodes what it
// decodes, so signatures over received bytes need the original encoding.
struct DerElement {
  std::uint8_t tag = 0;     // identifier octet (low-tag-number form only)
  bool indefinite = false;  // BER indefinite length (content ends with 00 00)
  ByteView whole;           // identifier, length and content (and EOC)
  ByteView content;         // content octets only (without EOC)
  bool constructed() const { return (tag & 0x20) != 0; }
};

// Reads the element at the start of `bytes`; nullopt when it is truncated,
// uses the high-tag-number form, a length over 4 octets, or (for
// indefinite lengths) nests deeper than 64 levels.
std::optional<DerElement> readDerElement(ByteView bytes);

// The direct children of a constructed element, in order; nullopt when any
// child is malformed or they do not fill the content exactly.
std::optional<std::vector<DerElement>> readDerChildren(const DerElement& parent);

// The received signedAttrs element ([0] IMPLICIT, tag 0xa0) of the single
// SignerInfo of a CMS ContentInfo. Nullopt when the structure is not a
// SignedData, has other than one SignerInfo, or the signer has no signed
// attributes.
std::optional<DerElement> findSignedAttributes(ByteView contentInfo);

}  // namespace platform::security
