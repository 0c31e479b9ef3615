// The code-requirement language: parser, blob decoder and encoder, printer and evaluator.
#pragma once

// The code-requirement language: text parser, binary blob decoder and
// encoder, printer and evaluator, all over one expression tree.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

// Opcode numbers are those of the binary form, so a tree converts to and from
// a blob without a table.
enum class RequirementOp : std::uint32_t {
  kFalse = 0,
  kTrue = 1,
  kIdentifier = 2,
  kAnchorApple = 3,
  kAnchorHash = 4,
  kInfoKeyValue = 5,
  kAnd = 6,
  kOr = 7,
  kCdHash = 8,
  kNot = 9,
  kInfoKeyField = 10,
  kCertField = 11,
  kTrustedCert = 12,
  kTrustedCerts = 13,
  kCertGeneric = 14,
  kAnchorAppleGeneric = 15,
  kEntitlementField = 16,
  kCertPolicy = 17,
  kNamedAnchor = 18,
  kNamedCode = 19,
  kPlatform = 20,
  kNotarized = 21,
  kCertFieldDate = 22,
  kLegacyDevId = 23,
};

enum class MatchOp : std::uint32_t {
  kExists = 0,
  kEqual = 1,
  kContains = 2,
  kBeginsWith = 3,
  kEndsWith = 4,
  kLessThan = 5,
  kGreaterThan = 6,
  kLessEqual = 7,
  kGreaterEqual = 8,
  kAbsent = 14,
};

struct Match {
  MatchOp op = MatchOp::kExists;
  std::string value;  // empty for kExists and kAbsent

  bool operator==(const Match&) const = default;
};

// Certificate positions: 0 is the leaf, n the n-th issuer above it, -1 the
// anchor, -n the n-th certificate counted down from the anchor.
inline constexpr std::int32_t kLeafSlot = 0;
inline constexpr std::int32_t kAnchorSlot = -1;

// One node. Which members are meaningful depends on `op`:
//   kAnd, kOr: two operands; kNot: one.
//   kIdentifier, kNamedAnchor, kNamedCode: `text`.
//   kCdHash: `data` (the hash bytes).
//   kAnchorHash: `slot`, `data` (SHA-1 of the certificate's DER).
//   kTrustedCert: `slot`.
//   kCertField: `slot`, `text` ("subject.CN"), `match`.
//   kCertGeneric, kCertPolicy, kCertFieldDate: `slot`, `data` (DER content
//     bytes of the OID), `match`.
//   kInfoKeyField, kEntitlementField: `text` (the key), `match`.
//   kInfoKeyValue: `text` (key), `match.value` (the value, match kEqual).
//   kPlatform: `platform`.
struct RequirementExpression {
  RequirementOp op = RequirementOp::kFalse;
  std::vector<RequirementExpression> operands;
  std::string text;
  std::string data;
  std::int32_t slot = 0;
  std::uint32_t platform = 0;
  Match match;

  bool operator==(const RequirementExpression&) const = default;
};

// Where and why a text or a blob was refused. `offset` counts bytes from the
// start of the input.
struct RequirementError {
  std::size_t offset = 0;
  std::string message;

  // "<message> at offset <n>"
  std::string describe() const;
};

// Exactly one of the two is meaningful: `expression` when has_value(), else
// `error`.
struct RequirementParse {
  std::optional<RequirementExpression> expression;
  RequirementError error;
};

// Parses the text language. `!` binds tighter than `and`, `and` tighter than
// `or`; `/* ... */` is a comment. Nothing is evaluated here.
RequirementParse parseRequirement(std::string_view text);

// Decodes one requirement blob (magic 0xfade0c00, kind 1). The blob's length
// field must equal the size of `blob`, and the expression must fill it.
RequirementParse decodeRequirement(std::span<const std::uint8_t> blob);

// Encodes a tree as a requirement blob. Decoding the result gives the tree
// back. An OID in `data` is written as given.
std::vector<std::uint8_t> encodeRequirement(const RequirementExpression& expression);

// Types of the entries of a requirement set.
inline constexpr std::uint32_t kDesignatedRequirementType = 3;

struct RequirementSetEntry {
  std::uint32_t type = 0;
  RequirementExpression expression;
};

struct RequirementSetParse {
  std::optional<std::vector<RequirementSetEntry>> entries;
  RequirementError error;
};

// Decodes a requirement set blob (magic 0xfade0c01) and every requirement in
// it.
RequirementSetParse decodeRequirementSet(std::span<const std::uint8_t> blob);

// Prints the tree in the text language, so that parsing the text gives the
// same tree. Strings are always quoted; existence tests carry
// "/* exists */".
std::string printRequirement(const RequirementExpression& expression);

// What evaluation is given about one signed slice. The certificates are
// borrowed from the caller for the duration of the evaluation.
struct EvaluationContext {
  std::string identifier;
  std::string cdhash;                     // the 20 bytes of the slice's cdhash
  std::optional<std::uint32_t> platform;  // none when not known
  // Leaf first; the last one is the anchor when `chainVerified`.
  std::vector<const X509*> chain;
  // The chain was checked cryptographically from the leaf up to its last
  // certificate, which is self-signed.
  bool chainVerified = false;
  // The anchor is one of the configured Apple roots.
  bool anchorIsApple = false;
  // The anchor is trusted on this machine (an Apple root, or a root of the
  // system's trust store).
  bool anchorIsTrusted = false;
};

enum class EvaluationResult {
  kSatisfied,
  kNotSatisfied,
  // A clause could not be decided here (notarization, named anchors, ...);
  // such a requirement is never satisfied.
  kUndecidable,
};

EvaluationResult evaluateRequirement(const RequirementExpression& expression,
                                     const EvaluationContext& context);

}  // namespace platform::security
