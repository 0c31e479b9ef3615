// Binary requirements: big-endian words in prefix order, strings as a length
// word, the bytes and zero padding to four. Decoding is strict (exact
// lengths, zero padding, no flag bits) so that encode(decode(blob)) == blob.

#include <array>
#include <iterator>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/oid.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/requirement_limits.h"
#include "platform/security/verifier/superblob.h"

namespace platform::security {
namespace {

constexpr std::uint32_t kRequirementMagic = 0xfade0c00;
constexpr std::uint32_t kExpressionKind = 1;
constexpr std::size_t kBlobHeaderBytes = 8;
constexpr std::uint32_t kOpcodeFlagMask = 0xff000000;
constexpr std::uint32_t kLastOpcode = static_cast<std::uint32_t>(RequirementOp::kLegacyDevId);
// Requirement sets hold a handful of entries (host, guest, designated, ...).
constexpr std::uint32_t kMaxSetEntries = 16;

// One operand that follows an opcode word, and the field it fills.
enum class Operand : std::uint8_t {
  kText,        // a string: `text`
  kHash,        // a 20-byte string: `data`
  kOid,         // the bytes of an object identifier: `data`
  kSlot,        // a certificate slot word: `slot`
  kMatch,       // a match operation and, but for exists and absent, its value: `match`
  kEqualValue,  // a string compared for equality: `match.value`, `match.op` kEqual
  kExpression,  // a nested expression: the next of `operands`
  kPlatform,    // a platform word: `platform`
};

// The operands of one opcode, in the order they follow it.
struct OpcodeShape {
  RequirementOp op;
  std::array<Operand, 3> operands;
  std::size_t count;
};

template <typename... Operands>
constexpr OpcodeShape shape(RequirementOp op, Operands... operands) {
  return {op, {operands...}, sizeof...(operands)};
}

using O = Operand;
using Op = RequirementOp;
// Every opcode, in opcode order; the decoder and the encoder both go by it.
constexpr OpcodeShape kOpcodeShapes[] = {
    shape(Op::kFalse),
    shape(Op::kTrue),
    shape(Op::kIdentifier, O::kText),
    shape(Op::kAnchorApple),
    shape(Op::kAnchorHash, O::kSlot, O::kHash),
    shape(Op::kInfoKeyValue, O::kText, O::kEqualValue),
    shape(Op::kAnd, O::kExpression, O::kExpression),
    shape(Op::kOr, O::kExpression, O::kExpression),
    shape(Op::kCdHash, O::kHash),
    shape(Op::kNot, O::kExpression),
    shape(Op::kInfoKeyField, O::kText, O::kMatch),
    shape(Op::kCertField, O::kSlot, O::kText, O::kMatch),
    shape(Op::kTrustedCert, O::kSlot),
    shape(Op::kTrustedCerts),
    shape(Op::kCertGeneric, O::kSlot, O::kOid, O::kMatch),
    shape(Op::kAnchorAppleGeneric),
    shape(Op::kEntitlementField, O::kText, O::kMatch),
    shape(Op::kCertPolicy, O::kSlot, O::kOid, O::kMatch),
    shape(Op::kNamedAnchor, O::kText),
    shape(Op::kNamedCode, O::kText),
    shape(Op::kPlatform, O::kPlatform),
    shape(Op::kNotarized),
    shape(Op::kCertFieldDate, O::kSlot, O::kOid, O::kMatch),
    shape(Op::kLegacyDevId),
};

constexpr bool shapesIndexedByOpcode() {
  for (std::size_t i = 0; i < std::size(kOpcodeShapes); ++i) {
    if (static_cast<std::size_t>(kOpcodeShapes[i].op) != i) return false;
  }
  return std::size(kOpcodeShapes) == kLastOpcode + 1;
}
static_assert(shapesIndexedByOpcode(), "one shape per opcode, in opcode order");

// Null for a value past the last opcode.
const OpcodeShape* shapeOf(RequirementOp op) {
  const auto index = static_cast<std::uint32_t>(op);
  return index <= kLastOpcode ? &kOpcodeShapes[index] : nullptr;
}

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
    const OpcodeShape* shape = shapeOf(out.op);
    if (shape == nullptr) return fail("unknown opcode");
    for (std::size_t i = 0; i < shape->count; ++i) {
      if (!operand(shape->operands[i], out, depth)) return false;
    }
    return true;
  }

  bool operand(Operand kind, RequirementExpression& out, int depth) {
    switch (kind) {
      case Operand::kText:
        return data(out.text);
      case Operand::kHash:
        return hash(out.data);
      case Operand::kOid:
        return oid(out.data);
      case Operand::kSlot:
        return slot(out.slot);
      case Operand::kMatch:
        return match(out.match);
      case Operand::kEqualValue:
        out.match.op = MatchOp::kEqual;
        return data(out.match.value);
      case Operand::kExpression:
        out.operands.emplace_back();
        return expression(out.operands.back(), depth + 1);
      case Operand::kPlatform:
        return word(out.platform);
    }
    return fail("unknown operand");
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
    const OpcodeShape* shape = shapeOf(e.op);
    if (shape == nullptr) return;
    std::size_t nested = 0;
    for (std::size_t i = 0; i < shape->count; ++i) {
      switch (shape->operands[i]) {
        case Operand::kText:
          data(e.text);
          break;
        case Operand::kHash:
        case Operand::kOid:
          data(e.data);
          break;
        case Operand::kSlot:
          word(static_cast<std::uint32_t>(e.slot));
          break;
        case Operand::kMatch:
          match(e.match);
          break;
        case Operand::kEqualValue:
          data(e.match.value);
          break;
        case Operand::kExpression:
          if (nested < e.operands.size()) encode(e.operands[nested++]);
          break;
        case Operand::kPlatform:
          word(e.platform);
          break;
      }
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
