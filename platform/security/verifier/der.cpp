#include "platform/security/verifier/der.h"

namespace platform::security {

namespace {

constexpr int kMaxIndefiniteDepth = 64;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;
constexpr std::uint8_t kTagContextZero = 0xa0;

std::optional<DerElement> readElement(ByteView bytes, int depth);

// Content of an indefinite-length element: children up to the 00 00 marker.
std::optional<std::size_t> indefiniteContentLength(ByteView rest, int depth) {
  if (depth > kMaxIndefiniteDepth) return std::nullopt;
  std::size_t offset = 0;
  while (true) {
    auto first = rest.readU8(offset);
    auto second = rest.readU8(offset + 1);
    if (!first || !second) return std::nullopt;
    if (*first == 0 && *second == 0) return offset;
    auto child = readElement(*rest.from(offset), depth + 1);
    if (!child) return std::nullopt;
    offset += child->whole.size();
  }
}

std::optional<DerElement> readElement(ByteView bytes, int depth) {
  auto tag = bytes.readU8(0);
  auto first = bytes.readU8(1);
  if (!tag || !first || (*tag & 0x1f) == 0x1f) return std::nullopt;
  DerElement element;
  element.tag = *tag;
  std::uint64_t headerLength = 2;
  std::uint64_t contentLength = 0;
  if (*first == 0x80) {
    if (!element.constructed()) return std::nullopt;
    auto length = indefiniteContentLength(*bytes.from(2), depth);
    if (!length) return std::nullopt;
    element.indefinite = true;
    element.content = *bytes.sub(2, *length);
    element.whole = *bytes.sub(0, 2 + *length + 2);
    return element;
  }
  if (*first < 0x80) {
    contentLength = *first;
  } else {
    unsigned octets = *first & 0x7f;
    if (octets > 4) return std::nullopt;
    for (unsigned i = 0; i < octets; ++i) {
      auto octet = bytes.readU8(2 + i);
      if (!octet) return std::nullopt;
      contentLength = (contentLength << 8) | *octet;
    }
    headerLength += octets;
  }
  auto content = bytes.sub(headerLength, contentLength);
  if (!content) return std::nullopt;
  element.content = *content;
  element.whole = *bytes.sub(0, headerLength + contentLength);
  return element;
}

std::optional<DerElement> childWithTag(const std::vector<DerElement>& children, std::size_t index,
                                       std::uint8_t tag) {
  if (index >= children.size() || children[index].tag != tag) return std::nullopt;
  return children[index];
}

}  // namespace

std::optional<DerElement> readDerElement(ByteView bytes) { return readElement(bytes, 0); }

std::optional<std::vector<DerElement>> readDerChildren(const DerElement& parent) {
  if (!parent.constructed()) return std::nullopt;
  std::vector<DerElement> children;
  std::size_t offset = 0;
  while (offset < parent.content.size()) {
    auto child = readDerElement(*parent.content.from(offset));
    if (!child) return std::nullopt;
    offset += child->whole.size();
    children.push_back(*child);
  }
  return children;
}

std::optional<DerElement> findSignedAttributes(ByteView contentInfo) {
  // ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }
  auto info = readDerElement(contentInfo);
  if (!info || info->tag != kTagSequence) return std::nullopt;
  auto infoChildren = readDerChildren(*info);
  if (!infoChildren) return std::nullopt;
  auto explicitContent = childWithTag(*infoChildren, 1, kTagContextZero);
  if (!explicitContent) return std::nullopt;
  auto wrapped = readDerChildren(*explicitContent);
  if (!wrapped || wrapped->size() != 1 || (*wrapped)[0].tag != kTagSequence) return std::nullopt;
  // SignedData: version, digestAlgorithms, encapContentInfo, [0] certs,
  // [1] crls, signerInfos. signerInfos is the last element.
  auto signedData = readDerChildren((*wrapped)[0]);
  if (!signedData || signedData->empty() || signedData->back().tag != kTagSet) return std::nullopt;
  auto signerInfos = readDerChildren(signedData->back());
  if (!signerInfos || signerInfos->size() != 1 || (*signerInfos)[0].tag != kTagSequence) {
    return std::nullopt;
  }
  // SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs OPTIONAL, ...
  auto signer = readDerChildren((*signerInfos)[0]);
  if (!signer) return std::nullopt;
  return childWithTag(*signer, 3, kTagContextZero);
}

}  // namespace platform::security
