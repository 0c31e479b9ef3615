// Evaluation of a requirement against one verified slice. A clause that
// cannot be decided here makes the whole requirement undecidable, whatever
// the logic around it: "! notarized" must not pass merely because
// notarization cannot be checked offline.

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/security/verifier/certificate_names.h"
#include "platform/security/verifier/requirement.h"

namespace platform::security {
namespace {

using Result = EvaluationResult;

Result fromBool(bool value) { return value ? Result::kSatisfied : Result::kNotSatisfied; }

Result combine(RequirementOp op, Result left, Result right) {
  if (left == Result::kUndecidable || right == Result::kUndecidable) return Result::kUndecidable;
  const bool a = left == Result::kSatisfied;
  const bool b = right == Result::kSatisfied;
  return fromBool(op == RequirementOp::kAnd ? a && b : a || b);
}

Result negate(Result value) {
  if (value == Result::kUndecidable) return value;
  return fromBool(value != Result::kSatisfied);
}

// The certificate at `slot`, or none when the chain is unverified or the
// position lies outside it.
const X509* certificateAt(const EvaluationContext& context, std::int32_t slot) {
  if (!context.chainVerified) return nullptr;
  const auto size = static_cast<std::int64_t>(context.chain.size());
  const std::int64_t index = slot >= 0 ? slot : size + slot;
  if (index < 0 || index >= size) return nullptr;
  return context.chain[static_cast<std::size_t>(index)];
}

bool isAnchorSlot(const EvaluationContext& context, std::int32_t slot) {
  const auto size = static_cast<std::int64_t>(context.chain.size());
  const std::int64_t index = slot >= 0 ? slot : size + slot;
  return size > 0 && index == size - 1;
}

// String comparison is byte-wise: the same text always orders the same way,
// whatever the locale.
Result compareValue(const Match& match, const std::string& value) {
  const std::string& wanted = match.value;
  switch (match.op) {
    case MatchOp::kExists:
      return Result::kSatisfied;
    case MatchOp::kAbsent:  // there is a value, so it is not absent
      return Result::kNotSatisfied;
    case MatchOp::kEqual:
      return fromBool(value == wanted);
    case MatchOp::kContains:
      return fromBool(value.find(wanted) != std::string::npos);
    case MatchOp::kBeginsWith:
      return fromBool(value.starts_with(wanted));
    case MatchOp::kEndsWith:
      return fromBool(value.ends_with(wanted));
    case MatchOp::kLessThan:
      return fromBool(value < wanted);
    case MatchOp::kGreaterThan:
      return fromBool(value > wanted);
    case MatchOp::kLessEqual:
      return fromBool(value <= wanted);
    case MatchOp::kGreaterEqual:
      return fromBool(value >= wanted);
  }
  return Result::kUndecidable;
}

int subjectNid(const std::string& key) {
  struct Attribute {
    const char* key;
    int nid;
  };
  static constexpr std::array<Attribute, 9> kAttributes = {{
      {"subject.C", NID_countryName},
      {"subject.CN", NID_commonName},
      {"subject.D", NID_description},
      {"subject.L", NID_localityName},
      {"subject.O", NID_organizationName},
      {"subject.OU", NID_organizationalUnitName},
      {"subject.ST", NID_stateOrProvinceName},
      {"subject.STREET", NID_streetAddress},
      {"subject.UID", NID_userId},
  }};
  for (const Attribute& attribute : kAttributes) {
    if (key == attribute.key) return attribute.nid;
  }
  return NID_undef;
}

// A subject field is one value: the last of its kind in the subject, as
// UTF-8; none when there is no such attribute or one of them is no text
// (reqinterp.cpp, Requirement::Interpreter::certFieldValue through
// SecCertificateCopySubjectAttributeValue in SecCertificate.c, which keeps
// the last match and gives up on a value it cannot read). A field that has
// no value satisfies nothing, not even "absent".
Result evaluateCertField(const RequirementExpression& e, const EvaluationContext& context) {
  const int nid = subjectNid(e.text);
  if (nid == NID_undef) return Result::kUndecidable;
  const X509* certificate = certificateAt(context, e.slot);
  if (certificate == nullptr) return Result::kNotSatisfied;
  const std::optional<std::string> value = lastSubjectAttribute(certificate, nid);
  if (!value) return Result::kNotSatisfied;
  return compareValue(e.match, *value);
}

bool sameOid(const ASN1_OBJECT* object, const std::string& bytes) {
  const unsigned char* content = OBJ_get0_data(object);
  const std::size_t length = OBJ_length(object);
  return content != nullptr && length == bytes.size() &&
         std::memcmp(bytes.data(), content, length) == 0;
}

// Only presence is decided: the value of an extension has no agreed text
// form to compare with.
Result presenceResult(const Match& match, bool present) {
  if (match.op == MatchOp::kExists) return fromBool(present);
  if (match.op == MatchOp::kAbsent) return fromBool(!present);
  return Result::kUndecidable;
}

Result evaluateCertGeneric(const RequirementExpression& e, const EvaluationContext& context) {
  const X509* certificate = certificateAt(context, e.slot);
  if (certificate == nullptr) return Result::kNotSatisfied;
  bool present = false;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    present = present || sameOid(X509_EXTENSION_get_object(X509_get_ext(certificate, i)), e.data);
  }
  return presenceResult(e.match, present);
}

Result evaluateCertPolicy(const RequirementExpression& e, const EvaluationContext& context) {
  const X509* certificate = certificateAt(context, e.slot);
  if (certificate == nullptr) return Result::kNotSatisfied;
  auto* policies = static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(certificate, NID_certificate_policies, nullptr, nullptr));
  bool present = false;
  for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
    present = present || sameOid(sk_POLICYINFO_value(policies, i)->policyid, e.data);
  }
  CERTIFICATEPOLICIES_free(policies);
  return presenceResult(e.match, present);
}

Result evaluateAnchorHash(const RequirementExpression& e, const EvaluationContext& context) {
  const X509* certificate = certificateAt(context, e.slot);
  if (certificate == nullptr) return Result::kNotSatisfied;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest.data(), &length) != 1) {
    return Result::kUndecidable;
  }
  return fromBool(e.data.size() == length &&
                  std::memcmp(e.data.data(), digest.data(), length) == 0);
}

// The only trust fact we hold per certificate is the anchor's.
Result evaluateTrustedCert(const RequirementExpression& e, const EvaluationContext& context) {
  if (certificateAt(context, e.slot) == nullptr) return Result::kNotSatisfied;
  return fromBool(isAnchorSlot(context, e.slot) && context.anchorIsTrusted);
}

Result evaluate(const RequirementExpression& e, const EvaluationContext& context);

Result evaluateLogic(const RequirementExpression& e, const EvaluationContext& context) {
  const std::size_t wanted = e.op == RequirementOp::kNot ? 1 : 2;
  if (e.operands.size() != wanted) return Result::kUndecidable;
  if (e.op == RequirementOp::kNot) return negate(evaluate(e.operands[0], context));
  // Both sides are evaluated so that an undecidable clause is never hidden by
  // short-circuiting.
  return combine(e.op, evaluate(e.operands[0], context), evaluate(e.operands[1], context));
}

Result evaluate(const RequirementExpression& e, const EvaluationContext& context) {
  switch (e.op) {
    case RequirementOp::kFalse:
      return Result::kNotSatisfied;
    case RequirementOp::kTrue:
      return Result::kSatisfied;
    case RequirementOp::kIdentifier:
      return fromBool(context.identifier == e.text);
    case RequirementOp::kCdHash:
      return fromBool(!context.cdhash.empty() && context.cdhash == e.data);
    case RequirementOp::kPlatform:
      if (!context.platform) return Result::kUndecidable;
      return fromBool(*context.platform == e.platform);
    case RequirementOp::kAnd:
    case RequirementOp::kOr:
    case RequirementOp::kNot:
      return evaluateLogic(e, context);
    case RequirementOp::kAnchorAppleGeneric:
      return fromBool(context.chainVerified && context.anchorIsApple);
    case RequirementOp::kTrustedCerts:
      return fromBool(context.chainVerified && context.anchorIsTrusted);
    case RequirementOp::kTrustedCert:
      return evaluateTrustedCert(e, context);
    case RequirementOp::kAnchorHash:
      return evaluateAnchorHash(e, context);
    case RequirementOp::kCertField:
      return evaluateCertField(e, context);
    case RequirementOp::kCertGeneric:
      return evaluateCertGeneric(e, context);
    case RequirementOp::kCertPolicy:
      return evaluateCertPolicy(e, context);
    // Apple's own code, named anchors and fragments, notarization, the
    // legacy profile, dates, Info.plist and entitlement values: none can be
    // decided from what a Linux verifier holds.
    case RequirementOp::kAnchorApple:
    case RequirementOp::kNamedAnchor:
    case RequirementOp::kNamedCode:
    case RequirementOp::kNotarized:
    case RequirementOp::kLegacyDevId:
    case RequirementOp::kCertFieldDate:
    case RequirementOp::kInfoKeyValue:
    case RequirementOp::kInfoKeyField:
    case RequirementOp::kEntitlementField:
      return Result::kUndecidable;
  }
  return Result::kUndecidable;
}

}  // namespace

EvaluationResult evaluateRequirement(const RequirementExpression& expression,
                                     const EvaluationContext& context) {
  return evaluate(expression, context);
}

}  // namespace platform::security
