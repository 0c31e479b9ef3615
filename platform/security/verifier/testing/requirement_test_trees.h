// Test-only: small builders of requirement trees.
#pragma once

// Small builders of requirement trees for the tests.

#include <string>

#include "platform/security/verifier/oid.h"
#include "platform/security/verifier/requirement.h"

namespace platform::security::test_trees {

using Expr = RequirementExpression;

inline Expr leafOp(RequirementOp op) {
  Expr e;
  e.op = op;
  return e;
}

inline Expr always() { return leafOp(RequirementOp::kTrue); }
inline Expr never() { return leafOp(RequirementOp::kFalse); }
inline Expr anchorTrusted() { return leafOp(RequirementOp::kTrustedCerts); }
inline Expr anchorAppleGeneric() { return leafOp(RequirementOp::kAnchorAppleGeneric); }
inline Expr notarized() { return leafOp(RequirementOp::kNotarized); }

inline Expr identifier(std::string text) {
  Expr e = leafOp(RequirementOp::kIdentifier);
  e.text = std::move(text);
  return e;
}

inline Expr cdhash(std::string bytes) {
  Expr e = leafOp(RequirementOp::kCdHash);
  e.data = std::move(bytes);
  return e;
}

inline Expr binary(RequirementOp op, Expr left, Expr right) {
  Expr e = leafOp(op);
  e.operands.push_back(std::move(left));
  e.operands.push_back(std::move(right));
  return e;
}

inline Expr both(Expr left, Expr right) {
  return binary(RequirementOp::kAnd, std::move(left), std::move(right));
}
inline Expr either(Expr left, Expr right) {
  return binary(RequirementOp::kOr, std::move(left), std::move(right));
}

inline Expr negation(Expr operand) {
  Expr e = leafOp(RequirementOp::kNot);
  e.operands.push_back(std::move(operand));
  return e;
}

inline Expr subject(std::int32_t slot, std::string key, MatchOp op, std::string value) {
  Expr e = leafOp(RequirementOp::kCertField);
  e.slot = slot;
  e.text = std::move(key);
  e.match = {op, std::move(value)};
  return e;
}

inline Expr leafCommonName(std::string name) {
  return subject(kLeafSlot, "subject.CN", MatchOp::kEqual, std::move(name));
}

inline Expr extension(std::int32_t slot, const std::string& oid, MatchOp op = MatchOp::kExists) {
  Expr e = leafOp(RequirementOp::kCertGeneric);
  e.slot = slot;
  e.data = oidBytesFromText(oid).value_or("");
  e.match = {op, ""};
  return e;
}

inline constexpr char kDeveloperIdCaMarker[] = "1.2.840.113635.100.6.2.6";
inline constexpr char kDeveloperIdLeafMarker[] = "1.2.840.113635.100.6.1.13";

// The designated requirement codesign makes for a Developer ID signature.
inline Expr developerIdRequirement(std::string id, std::string team) {
  return both(identifier(std::move(id)),
              both(anchorAppleGeneric(),
                   both(extension(1, kDeveloperIdCaMarker),
                        both(extension(kLeafSlot, kDeveloperIdLeafMarker),
                             subject(kLeafSlot, "subject.OU", MatchOp::kEqual, std::move(team))))));
}

}  // namespace platform::security::test_trees
