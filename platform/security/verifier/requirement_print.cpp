// Printer of the text language. Parentheses appear only where the parser's
// precedence and right-folding of chains need them.

#include "platform/security/verifier/oid.h"
#include "platform/security/verifier/requirement.h"

namespace platform::security {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Every opcode is listed, so that a new one does not build until it is
// given its place.
int precedence(RequirementOp op) {
  switch (op) {
    case RequirementOp::kOr:
      return 1;
    case RequirementOp::kAnd:
      return 2;
    case RequirementOp::kNot:
      return 3;
    case RequirementOp::kFalse:
    case RequirementOp::kTrue:
    case RequirementOp::kIdentifier:
    case RequirementOp::kAnchorApple:
    case RequirementOp::kAnchorHash:
    case RequirementOp::kInfoKeyValue:
    case RequirementOp::kCdHash:
    case RequirementOp::kInfoKeyField:
    case RequirementOp::kCertField:
    case RequirementOp::kTrustedCert:
    case RequirementOp::kTrustedCerts:
    case RequirementOp::kCertGeneric:
    case RequirementOp::kAnchorAppleGeneric:
    case RequirementOp::kEntitlementField:
    case RequirementOp::kCertPolicy:
    case RequirementOp::kNamedAnchor:
    case RequirementOp::kNamedCode:
    case RequirementOp::kPlatform:
    case RequirementOp::kNotarized:
    case RequirementOp::kCertFieldDate:
    case RequirementOp::kLegacyDevId:
      break;
  }
  return 4;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string hashText(const std::string& bytes) {
  std::string out = "H\"";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xf];
  }
  return out + "\"";
}

std::string slotText(std::int32_t slot) {
  if (slot == kLeafSlot) return "leaf";
  if (slot == kAnchorSlot) return "root";
  return std::to_string(slot);
}

bool isBareKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!word) return false;
  }
  return key != "and" && key != "or";
}

std::string keyText(const std::string& key) { return isBareKey(key) ? key : quoted(key); }

std::string matchText(const Match& match) {
  switch (match.op) {
    case MatchOp::kExists:
      return " /* exists */";
    case MatchOp::kAbsent:
      return " /* absent */";
    case MatchOp::kEqual:
      return " = " + quoted(match.value);
    case MatchOp::kContains:
      return " ~ " + quoted(match.value);
    case MatchOp::kBeginsWith:
      return " = " + quoted(match.value + "*");
    case MatchOp::kEndsWith:
      return " = " + quoted("*" + match.value);
    case MatchOp::kLessThan:
      return " < " + quoted(match.value);
    case MatchOp::kGreaterThan:
      return " > " + quoted(match.value);
    case MatchOp::kLessEqual:
      return " <= " + quoted(match.value);
    case MatchOp::kGreaterEqual:
      return " >= " + quoted(match.value);
  }
  return "";
}

std::string oidFieldText(const char* prefix, const std::string& bytes) {
  return prefix + oidTextFromBytes(bytes).value_or("?");
}

std::string print(const RequirementExpression& e);

std::string printOperand(const RequirementExpression& operand, bool parenthesise) {
  const std::string text = print(operand);
  return parenthesise ? "(" + text + ")" : text;
}

std::string printCertificate(const RequirementExpression& e, const std::string& field) {
  return "certificate " + slotText(e.slot) + "[" + field + "]" + matchText(e.match);
}

std::string print(const RequirementExpression& e) {
  const int own = precedence(e.op);
  switch (e.op) {
    case RequirementOp::kFalse:
      return "never";
    case RequirementOp::kTrue:
      return "always";
    case RequirementOp::kIdentifier:
      return "identifier " + quoted(e.text);
    case RequirementOp::kAnchorApple:
      return "anchor apple";
    case RequirementOp::kAnchorAppleGeneric:
      return "anchor apple generic";
    case RequirementOp::kNamedAnchor:
      return "anchor apple " + quoted(e.text);
    case RequirementOp::kAnchorHash:
      return "certificate " + slotText(e.slot) + " = " + hashText(e.data);
    case RequirementOp::kInfoKeyValue:
      return "info[" + keyText(e.text) + "] = " + quoted(e.match.value);
    case RequirementOp::kAnd:
    case RequirementOp::kOr:
      if (e.operands.size() != 2) return "?";
      return printOperand(e.operands[0], precedence(e.operands[0].op) <= own) +
             (e.op == RequirementOp::kAnd ? " and " : " or ") +
             printOperand(e.operands[1], precedence(e.operands[1].op) < own);
    case RequirementOp::kNot:
      if (e.operands.size() != 1) return "?";
      return "! " + printOperand(e.operands[0], precedence(e.operands[0].op) < own);
    case RequirementOp::kCdHash:
      return "cdhash " + hashText(e.data);
    case RequirementOp::kInfoKeyField:
      return "info[" + keyText(e.text) + "]" + matchText(e.match);
    case RequirementOp::kEntitlementField:
      return "entitlement[" + keyText(e.text) + "]" + matchText(e.match);
    case RequirementOp::kCertField:
      return printCertificate(e, keyText(e.text));
    case RequirementOp::kTrustedCert:
      return "certificate " + slotText(e.slot) + " trusted";
    case RequirementOp::kTrustedCerts:
      return "anchor trusted";
    case RequirementOp::kCertGeneric:
      return printCertificate(e, oidFieldText("field.", e.data));
    case RequirementOp::kCertPolicy:
      return printCertificate(e, oidFieldText("policy.", e.data));
    case RequirementOp::kCertFieldDate:
      return printCertificate(e, oidFieldText("timestamp.", e.data));
    case RequirementOp::kNamedCode:
      return "(" + quoted(e.text) + ")";
    case RequirementOp::kPlatform:
      return "platform = " + std::to_string(e.platform);
    case RequirementOp::kNotarized:
      return "notarized";
    case RequirementOp::kLegacyDevId:
      return "legacy";
  }
  return "?";
}

}  // namespace

std::string printRequirement(const RequirementExpression& expression) { return print(expression); }

}  // namespace platform::security
