// Binary requirements: big-endian words in prefix order, strings as a length
// word, the bytes and zero padding to four. Decoding is strict (exact
// lengths, zero padding, no flag bits) so that encode(decode(blob)) == blob.

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/oid.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/requirement_limits.h"

namespace platform::security {
namespace {

constexpr std::uint32_t kRequirementMagic = 0xfade0c00;
constexpr std::uint32_t kRequirementSetMagic = 0xfade0c01;
constexpr std::uint32_t kExpressionKind = 1;
constexpr std::size_t kBlobHeaderBytes = 8;
constexpr std::uint32_t kOpcodeFlagMask = 0xff000000;
constexpr std::uint32_t kLastOpcode = static_cast<std::uint32_t>(RequirementOp::kLegacyDevId);
// Requirement sets hold a handful of entries (host, guest, designated, ...).
constexpr std::uint32_t kMaxSetEntries = 16;

// A cursor over a ByteView for the sequential operands of an expression.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

  bool u32(std::uint32_t& value) {
    const std::optional<std::uint32_t> read = bytes_.readU32BE(pos_);
    if (!read) return false;
    value = *read;
    pos_ += 4;
    return true;
  }

  // Length-prefixed bytes; the padding must be zero.
  bool data(std::string& out) {
    std::uint32_t length = 0;
    if (!u32(length)) return false;
    const std::size_t padded = (static_cast<std::size_t>(length) + 3) & ~std::size_t{3};
    const std::optional<ByteView> field = bytes_.sub(pos_, padded);
    if (!field || !field->sub(length, padded - length)->isAllZero()) return false;
    out.assign(reinterpret_cast<const char*>(field->data()), length);
    pos_ += padded;
    return true;
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> expression, std::size_t base)
      : reader_(expression), base_(base) {}

  bool run(RequirementExpression& out) {
    if (!expression(out, 0)) return false;
    if (!reader_.atEnd()) return fail("bytes left after the expression");
    return true;
  }

  RequirementError error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = {base_ + reader_.offset(), std::move(message)};
    return false;
  }

  bool truncated() { return fail("requirement truncated"); }

  bool word(std::uint32_t& value) { return reader_.u32(value) || truncated(); }
  bool data(std::string& value) { return reader_.data(value) || fail("bad string operand"); }

  bool slot(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!word(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
  }

  bool oid(std::string& value) {
    if (!data(value)) return false;
    if (!oidTextFromBytes(value)) return fail("bad object identifier");
    return true;
  }

  bool hash(std::string& value) {
    if (!data(value)) return false;
    if (value.size() != kRequirementHashBytes) return fail("a hash must have 20 bytes");
    return true;
  }

  bool match(Match& out) {
    std::uint32_t op = 0;
    if (!word(op)) return false;
    if (op == static_cast<std::uint32_t>(MatchOp::kExists) ||
        op == static_cast<std::uint32_t>(MatchOp::kAbsent)) {
      out = {static_cast<MatchOp>(op), {}};
      return true;
    }
    if (op < static_cast<std::uint32_t>(MatchOp::kEqual) ||
        op > static_cast<std::uint32_t>(MatchOp::kGreaterEqual)) {
      return fail("unsupported match operation " + std::to_string(op));
    }
    out.op = static_cast<MatchOp>(op);
    return data(out.value);
  }

  bool expression(RequirementExpression& out, int depth) {
    if (depth >= kMaxRequirementDepth) return fail("requirement nested too deeply");
    const std::size_t start = reader_.offset();
    std::uint32_t opcode = 0;
    if (!word(opcode)) return false;
    if ((opcode & kOpcodeFlagMask) != 0 || opcode > kLastOpcode) {
      error_ = {base_ + start, "unknown opcode " + std::to_string(opcode)};
      return false;
    }
    out = {};
    out.op = static_cast<RequirementOp>(opcode);
    return operands(out, depth);
  }

  bool operands(RequirementExpression& out, int depth) {
    switch (out.op) {
      case RequirementOp::kFalse:
      case RequirementOp::kTrue:
      case RequirementOp::kAnchorApple:
      case RequirementOp::kTrustedCerts:
      case RequirementOp::kAnchorAppleGeneric:
      case RequirementOp::kNotarized:
      case RequirementOp::kLegacyDevId:
        return true;
      case RequirementOp::kIdentifier:
      case RequirementOp::kNamedAnchor:
      case RequirementOp::kNamedCode:
        return data(out.text);
      case RequirementOp::kCdHash:
        return hash(out.data);
      case RequirementOp::kAnchorHash:
        return slot(out.slot) && hash(out.data);
      case RequirementOp::kInfoKeyValue:
        out.match.op = MatchOp::kEqual;
        return data(out.text) && data(out.match.value);
      case RequirementOp::kAnd:
      case RequirementOp::kOr:
        out.operands.resize(2);
        return expression(out.operands[0], depth + 1) && expression(out.operands[1], depth + 1);
      case RequirementOp::kNot:
        out.operands.resize(1);
        return expression(out.operands[0], depth + 1);
      case RequirementOp::kInfoKeyField:
      case RequirementOp::kEntitlementField:
        return data(out.text) && match(out.match);
      case RequirementOp::kCertField:
        return slot(out.slot) && data(out.text) && match(out.match);
      case RequirementOp::kTrustedCert:
        return slot(out.slot);
      case RequirementOp::kCertGeneric:
      case RequirementOp::kCertPolicy:
      case RequirementOp::kCertFieldDate:
        return slot(out.slot) && oid(out.data) && match(out.match);
      case RequirementOp::kPlatform:
        return word(out.platform);
    }
    return fail("unknown opcode");
  }

  Reader reader_;
  std::size_t base_;
  RequirementError error_;
};

class Encoder {
 public:
  std::vector<std::uint8_t> finish(const RequirementExpression& expression) {
    word(kRequirementMagic);
    word(0);  // length, set below
    word(kExpressionKind);
    encode(expression);
    const auto length = static_cast<std::uint32_t>(out_.size());
    for (int i = 0; i < 4; ++i) out_[4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  void word(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }

  void data(const std::string& bytes) {
    word(static_cast<std::uint32_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    while (out_.size() % 4 != 0) out_.push_back(0);
  }

  void match(const Match& value) {
    word(static_cast<std::uint32_t>(value.op));
    if (value.op != MatchOp::kExists && value.op != MatchOp::kAbsent) data(value.value);
  }

  void encode(const RequirementExpression& e) {
    word(static_cast<std::uint32_t>(e.op));
    const auto slot = static_cast<std::uint32_t>(e.slot);
    switch (e.op) {
      case RequirementOp::kIdentifier:
      case RequirementOp::kNamedAnchor:
      case RequirementOp::kNamedCode:
        data(e.text);
        break;
      case RequirementOp::kCdHash:
        data(e.data);
        break;
      case RequirementOp::kAnchorHash:
        word(slot);
        data(e.data);
        break;
      case RequirementOp::kInfoKeyValue:
        data(e.text);
        data(e.match.value);
        break;
      case RequirementOp::kAnd:
      case RequirementOp::kOr:
      case RequirementOp::kNot:
        for (const RequirementExpression& operand : e.operands) encode(operand);
        break;
      case RequirementOp::kInfoKeyField:
      case RequirementOp::kEntitlementField:
        data(e.text);
        match(e.match);
        break;
      case RequirementOp::kCertField:
        word(slot);
        data(e.text);
        match(e.match);
        break;
      case RequirementOp::kTrustedCert:
        word(slot);
        break;
      case RequirementOp::kCertGeneric:
      case RequirementOp::kCertPolicy:
      case RequirementOp::kCertFieldDate:
        word(slot);
        data(e.data);
        match(e.match);
        break;
      case RequirementOp::kPlatform:
        word(e.platform);
        break;
      // The opcode word alone.
      case RequirementOp::kFalse:
      case RequirementOp::kTrue:
      case RequirementOp::kAnchorApple:
      case RequirementOp::kTrustedCerts:
      case RequirementOp::kAnchorAppleGeneric:
      case RequirementOp::kNotarized:
      case RequirementOp::kLegacyDevId:
        break;
    }
  }

  std::vector<std::uint8_t> out_;
};

struct BlobHeader {
  std::uint32_t magic = 0;
  std::uint32_t length = 0;
  std::uint32_t third = 0;  // the kind of a requirement, the count of a set
};

// Reads the three leading words and checks the magic and that the length
// field covers exactly `blob`.
bool readHeader(std::span<const std::uint8_t> blob, std::uint32_t magic, const std::string& what,
                std::size_t base, BlobHeader& header, RequirementError& error) {
  Reader reader(blob);
  if (!reader.u32(header.magic) || !reader.u32(header.length) || !reader.u32(header.third)) {
    error = {base, what + " truncated"};
  } else if (header.magic != magic) {
    error = {base, "not a " + what};
  } else if (header.length != blob.size()) {
    error = {base + 4, what + " length does not match the blob"};
  } else {
    return true;
  }
  return false;
}

constexpr std::size_t kHeaderBytes = 12;

RequirementParse decodeRequirementAt(std::span<const std::uint8_t> blob, std::size_t base) {
  RequirementParse result;
  BlobHeader header;
  if (!readHeader(blob, kRequirementMagic, "requirement blob", base, header, result.error)) {
    return result;
  }
  if (header.third != kExpressionKind) {
    result.error = {base + 8, "unsupported requirement kind " + std::to_string(header.third)};
    return result;
  }
  Decoder decoder(blob.subspan(kHeaderBytes), base + kHeaderBytes);
  RequirementExpression expression;
  if (decoder.run(expression)) {
    result.expression = std::move(expression);
  } else {
    result.error = decoder.error();
  }
  return result;
}

}  // namespace

RequirementParse decodeRequirement(std::span<const std::uint8_t> blob) {
  return decodeRequirementAt(blob, 0);
}

std::vector<std::uint8_t> encodeRequirement(const RequirementExpression& expression) {
  return Encoder().finish(expression);
}

RequirementSetParse decodeRequirementSet(std::span<const std::uint8_t> blob) {
  RequirementSetParse result;
  BlobHeader header;
  if (!readHeader(blob, kRequirementSetMagic, "requirement set", 0, header, result.error)) {
    return result;
  }
  const std::uint32_t count = header.third;
  if (count > kMaxSetEntries || kHeaderBytes + 8 * std::size_t{count} > blob.size()) {
    result.error = {8, "too many requirement set entries"};
    return result;
  }
  Reader index(blob.subspan(kHeaderBytes));
  const std::size_t indexEnd = kHeaderBytes + 8 * std::size_t{count};
  std::vector<RequirementSetEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    RequirementSetEntry entry;
    std::uint32_t offset = 0;
    index.u32(entry.type);
    index.u32(offset);
    const std::size_t indexOffset = kHeaderBytes + 8 * std::size_t{i};
    if (offset < indexEnd || offset > blob.size() || blob.size() - offset < kBlobHeaderBytes) {
      result.error = {indexOffset + 4, "requirement offset outside the set"};
      return result;
    }
    const std::uint32_t blobLength = ByteView(blob).readU32BE(offset + 4).value_or(0);
    if (blobLength < kBlobHeaderBytes || blob.size() - offset < blobLength) {
      result.error = {offset + 4, "requirement extends past the set"};
      return result;
    }
    RequirementParse parsed = decodeRequirementAt(blob.subspan(offset, blobLength), offset);
    if (!parsed.expression) {
      result.error = parsed.error;
      return result;
    }
    entry.expression = std::move(*parsed.expression);
    entries.push_back(std::move(entry));
  }
  result.entries = std::move(entries);
  return result;
}

}  // namespace platform::security
