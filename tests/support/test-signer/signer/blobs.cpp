/*
 * Serializes code-signature structures into byte vectors, with numbers written as big-endian
 * 32-bit words. The expression builders return bare operator bytes that can be nested in one
 * another; blobOf wraps a finished expression, setOf indexes such blobs by type, and superBlob
 * indexes whole blobs by slot. No state is shared. The one required order is inside out: an inner
 * piece must be complete before its container, because lengths and offsets are computed from its
 * size.
 */
#include "tests/support/test-signer/signer/blobs.h"

#include <algorithm>

#include "tests/support/test-signer/signer/der.h"

namespace test_signer {

Bytes blob(uint32_t magic, std::span<const uint8_t> payload) {
  Bytes out;
  appendU32BE(out, magic);
  appendU32BE(out, static_cast<uint32_t>(8 + payload.size()));
  append(out, payload);
  return out;
}

Bytes superBlob(std::vector<SlotBlob> blobs) {
  // Stable, so blobs sharing a slot keep the caller's order; duplicates are not dropped.
  std::stable_sort(blobs.begin(), blobs.end(),
                   [](const SlotBlob& a, const SlotBlob& b) { return a.slot < b.slot; });
  // Twelve header bytes (magic, length, count) and eight index bytes per blob precede the content,
  // so with two blobs the first starts at 28.
  size_t offset = 12 + 8 * blobs.size();
  Bytes index;
  Bytes content;
  for (const SlotBlob& entry : blobs) {
    appendU32BE(index, entry.slot);
    appendU32BE(index, static_cast<uint32_t>(offset + content.size()));
    append(content, entry.bytes);
  }
  Bytes out;
  appendU32BE(out, kEmbeddedSignatureMagic);
  appendU32BE(out, static_cast<uint32_t>(offset + content.size()));
  appendU32BE(out, static_cast<uint32_t>(blobs.size()));
  append(out, index);
  append(out, content);
  return out;
}

namespace requirement {

namespace {

enum Opcode : uint32_t {
  kOpTrue = 1,
  kOpIdent = 2,
  kOpAnd = 6,
  kOpOr = 7,
  kOpNot = 9,
  kOpCertField = 11,
  kOpCertGeneric = 14,
  kOpAppleGenericAnchor = 15,
};
constexpr uint32_t kMatchExists = 0;
constexpr uint32_t kMatchEqual = 1;

// Length, bytes, zero padding to four; no terminator.
void appendData(Bytes& to, std::span<const uint8_t> data) {
  // The count is taken before padding: ten bytes store 10 and then get two zeros. Padding goes by
  // the size of the whole buffer, which works because the builders start with an empty one and
  // write whole words first.
  appendU32BE(to, static_cast<uint32_t>(data.size()));
  append(to, data);
  while (to.size() % 4 != 0) to.push_back(0);
}

Bytes chain(uint32_t op, std::initializer_list<Bytes> terms) {
  // No terms yields the constant true for both operators, so an empty anyOf is true as well.
  if (terms.size() == 0) return always();
  Bytes out;
  // a op b op c is written op a op b c, that is a op (b op c), the nesting
  // the platform's own signatures show.
  size_t left = terms.size();
  for (const Bytes& term : terms) {
    // For a, b, c the counter runs 2, 1, 0, which gives op a op b c; a single term gets no
    // operator.
    if (--left != 0) appendU32BE(out, op);
    append(out, term);
  }
  return out;
}

}  // namespace

Bytes always() {
  Bytes out;
  appendU32BE(out, kOpTrue);
  return out;
}

Bytes identifier(std::string_view id) {
  Bytes out;
  appendU32BE(out, kOpIdent);
  appendData(out, bytesOf(id));
  return out;
}

Bytes anchorAppleGeneric() {
  Bytes out;
  appendU32BE(out, kOpAppleGenericAnchor);
  return out;
}

Bytes certificateFieldExists(int32_t slot, const char* dottedOid) {
  Bytes encoded = der::oid(dottedOid);
  Bytes out;
  appendU32BE(out, kOpCertGeneric);
  // A negative slot such as kRoot (-1) is stored as the word 0xffffffff.
  appendU32BE(out, static_cast<uint32_t>(slot));
  // The operand is the OID's content octets, without tag and length.
  appendData(out, std::span(encoded).subspan(encoded.empty() ? 0 : 2));
  appendU32BE(out, kMatchExists);
  return out;
}

Bytes certificateFieldEquals(int32_t slot, std::string_view key, std::string_view value) {
  Bytes out;
  appendU32BE(out, kOpCertField);
  appendU32BE(out, static_cast<uint32_t>(slot));
  appendData(out, bytesOf(key));
  appendU32BE(out, kMatchEqual);
  appendData(out, bytesOf(value));
  return out;
}

Bytes allOf(std::initializer_list<Bytes> terms) { return chain(kOpAnd, terms); }

Bytes anyOf(std::initializer_list<Bytes> terms) { return chain(kOpOr, terms); }

Bytes negation(const Bytes& term) {
  Bytes out;
  out.reserve(4 + term.size());
  appendU32BE(out, kOpNot);
  append(out, term);
  return out;
}

Bytes blobOf(const Bytes& expression) {
  Bytes payload;
  appendU32BE(payload, 1);  // kind: expression
  append(payload, expression);
  return blob(kRequirementMagic, payload);
}

Bytes setOf(const std::vector<std::pair<uint32_t, Bytes>>& requirements) {
  // The 12 includes the magic and length that blob() prepends at the end and payload does not
  // hold, so a single requirement starts at 20. Entries keep the caller's order, unlike in
  // superBlob.
  size_t offset = 12 + 8 * requirements.size();
  Bytes index;
  Bytes content;
  for (const auto& [type, bytes] : requirements) {
    appendU32BE(index, type);
    appendU32BE(index, static_cast<uint32_t>(offset + content.size()));
    append(content, bytes);
  }
  Bytes payload;
  appendU32BE(payload, static_cast<uint32_t>(requirements.size()));
  append(payload, index);
  append(payload, content);
  return blob(kRequirementSetMagic, payload);
}

Bytes developerIdDesignated(std::string_view id, std::string_view teamId) {
  Bytes expression = allOf({
      identifier(id),
      anchorAppleGeneric(),
      certificateFieldExists(1, "1.2.840.113635.100.6.2.6"),
      certificateFieldExists(kLeaf, "1.2.840.113635.100.6.1.13"),
      certificateFieldEquals(kLeaf, "subject.OU", teamId),
  });
  return setOf({{kDesignated, blobOf(expression)}});
}

}  // namespace requirement

}  // namespace test_signer
