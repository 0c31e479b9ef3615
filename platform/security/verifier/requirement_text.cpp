// Parser of the text language: a small lexer and a recursive-descent parser
// that stops at the first error.

#include <array>
#include <charconv>
#include <limits>

#include "platform/security/verifier/oid.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/requirement_limits.h"

namespace platform::security {
namespace {

enum class TokenKind {
  kEnd,
  kWord,    // a bare word: keyword, bare string or number
  kString,  // "..." with escapes removed
  kHash,    // H"hex", decoded
  kLeftParen,
  kRightParen,
  kLeftBracket,
  kRightBracket,
  kNot,
  kEqual,
  kTilde,
  kLess,
  kGreater,
  kLessEqual,
  kGreaterEqual,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  std::size_t offset = 0;
};

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/' || c == '*' || c == ':' || c == '$' || c == '@' ||
         c == '+';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // False with `error` set when the text holds no valid token here.
  bool next(Token& token, RequirementError& error) {
    if (!skipSpaceAndComments(error)) return false;
    token = Token{};
    token.offset = pos_;
    if (pos_ >= text_.size()) return true;
    const char c = text_[pos_];
    if (c == 'H' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"')
      return readHash(token, error);
    if (c == '"') {
      token.kind = TokenKind::kString;
      return readQuoted(token.text, error);
    }
    if (isWordChar(c)) {
      token.kind = TokenKind::kWord;
      while (pos_ < text_.size() && isWordChar(text_[pos_]) && !atCommentStart()) {
        token.text += text_[pos_++];
      }
      return true;
    }
    return readPunctuation(token, error);
  }

 private:
  // A comment may follow a word without a space: "always/* why */".
  bool atCommentStart() const {
    return text_.substr(pos_, 2) == "/*" || text_.substr(pos_, 2) == "//";
  }

  bool skipSpaceAndComments(RequirementError& error) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          error = {pos_, "unterminated comment"};
          return false;
        }
        pos_ = end + 2;
      } else if (text_.substr(pos_, 2) == "//") {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        return true;
      }
    }
    return true;
  }

  // At the opening quote. The one escape is \" for a quote; a backslash
  // before anything else is no string (requirements.grammar, lexer rule
  // STRING), so the language has no way to say a backslash.
  bool readQuoted(std::string& out, RequirementError& error) {
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos_ >= text_.size() || text_[pos_] != '"') {
          error = {pos_ - 1, "a backslash in a string may only escape a double quote"};
          return false;
        }
        c = text_[pos_++];
      }
      out += c;
    }
    error = {start, "unterminated string"};
    return false;
  }

  bool readHash(Token& token, RequirementError& error) {
    token.kind = TokenKind::kHash;
    ++pos_;  // 'H'
    std::string hex;
    const std::size_t quote = pos_;
    if (!readQuoted(hex, error)) return false;
    if (hex.size() != 2 * kRequirementHashBytes) {
      error = {quote, "a hash must have " + std::to_string(2 * kRequirementHashBytes) +
                          " hexadecimal digits"};
      return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int high = hexValue(hex[i]);
      const int low = hexValue(hex[i + 1]);
      if (high < 0 || low < 0) {
        error = {quote + 1 + i + (high < 0 ? 0 : 1), "a hash may hold only hexadecimal digits"};
        return false;
      }
      token.text += static_cast<char>(high * 16 + low);
    }
    return true;
  }

  bool readPunctuation(Token& token, RequirementError& error) {
    const char c = text_[pos_++];
    const bool equalFollows = pos_ < text_.size() && text_[pos_] == '=';
    switch (c) {
      case '(':
        token.kind = TokenKind::kLeftParen;
        return true;
      case ')':
        token.kind = TokenKind::kRightParen;
        return true;
      case '[':
        token.kind = TokenKind::kLeftBracket;
        return true;
      case ']':
        token.kind = TokenKind::kRightBracket;
        return true;
      case '!':
        token.kind = TokenKind::kNot;
        return true;
      case '=':
        token.kind = TokenKind::kEqual;
        return true;
      case '~':
        token.kind = TokenKind::kTilde;
        return true;
      case '<':
        token.kind = equalFollows ? TokenKind::kLessEqual : TokenKind::kLess;
        pos_ += equalFollows ? 1 : 0;
        return true;
      case '>':
        token.kind = equalFollows ? TokenKind::kGreaterEqual : TokenKind::kGreater;
        pos_ += equalFollows ? 1 : 0;
        return true;
      default:
        error = {token.offset, std::string("unexpected character '") + c + "'"};
        return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 9> kSubjectAttributes = {"C",  "CN", "D",      "L",  "O",
                                                                "OU", "ST", "STREET", "UID"};

bool isKnownSubjectKey(std::string_view key) {
  constexpr std::string_view kPrefix = "subject.";
  if (!key.starts_with(kPrefix)) return false;
  const std::string_view attribute = key.substr(kPrefix.size());
  for (std::string_view known : kSubjectAttributes) {
    if (attribute == known) return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  RequirementParse run() {
    RequirementParse result;
    if (!advance()) return failure();
    RequirementExpression expression;
    if (!parseOr(expression, 0)) return failure();
    if (current_.kind != TokenKind::kEnd) {
      fail("unexpected text after the requirement");
      return failure();
    }
    result.expression = std::move(expression);
    return result;
  }

 private:
  RequirementParse failure() const {
    RequirementParse result;
    result.error = error_;
    return result;
  }

  bool fail(std::string message) {
    error_ = {current_.offset, std::move(message)};
    return false;
  }

  bool advance() { return lexer_.next(current_, error_); }

  bool atWord(std::string_view word) const {
    return current_.kind == TokenKind::kWord && current_.text == word;
  }

  bool tooDeep(int depth) {
    if (depth < kMaxRequirementDepth) return false;
    fail("requirement nested too deeply");
    return true;
  }

  // Chains of `and` and `or` are folded to the right, as blobs nest them, so
  // that a printed blob parses back to the same tree.
  bool parseChain(RequirementExpression& out, int depth, std::string_view keyword,
                  RequirementOp op) {
    std::vector<RequirementExpression> items(1);
    if (!parseOperand(items.back(), depth, op)) return false;
    while (atWord(keyword)) {
      if (tooDeep(depth + static_cast<int>(items.size()))) return false;
      if (!advance()) return false;
      items.emplace_back();
      if (!parseOperand(items.back(), depth + static_cast<int>(items.size()), op)) return false;
    }
    out = std::move(items.back());
    for (std::size_t i = items.size() - 1; i-- > 0;) {
      RequirementExpression combined;
      combined.op = op;
      combined.operands.push_back(std::move(items[i]));
      combined.operands.push_back(std::move(out));
      out = std::move(combined);
    }
    return true;
  }

  bool parseOperand(RequirementExpression& out, int depth, RequirementOp chainOp) {
    return chainOp == RequirementOp::kOr ? parseChain(out, depth + 1, "and", RequirementOp::kAnd)
                                         : parseUnary(out, depth + 1);
  }

  bool parseOr(RequirementExpression& out, int depth) {
    if (tooDeep(depth)) return false;
    return parseChain(out, depth, "or", RequirementOp::kOr);
  }

  bool parseUnary(RequirementExpression& out, int depth) {
    if (tooDeep(depth)) return false;
    if (current_.kind != TokenKind::kNot) return parsePrimary(out, depth);
    if (!advance()) return false;
    out = {};
    out.op = RequirementOp::kNot;
    out.operands.emplace_back();
    return parseUnary(out.operands.back(), depth + 1);
  }

  bool parsePrimary(RequirementExpression& out, int depth) {
    out = {};
    if (current_.kind == TokenKind::kLeftParen) return parseParenthesised(out, depth);
    if (current_.kind != TokenKind::kWord || atWord("and") || atWord("or")) {
      return fail("expected a requirement clause");
    }
    const std::string word = current_.text;
    if (word == "always" || word == "true") return simple(out, RequirementOp::kTrue);
    if (word == "never" || word == "false") return simple(out, RequirementOp::kFalse);
    if (word == "notarized") return simple(out, RequirementOp::kNotarized);
    if (word == "legacy") return simple(out, RequirementOp::kLegacyDevId);
    if (word == "identifier") return parseIdentifier(out);
    if (word == "cdhash") return parseCdHash(out);
    if (word == "platform") return parsePlatform(out);
    if (word == "anchor") return parseAnchor(out);
    if (word == "certificate" || word == "cert") return parseCertificate(out);
    if (word == "info") return parseKeyed(out, RequirementOp::kInfoKeyField);
    if (word == "entitlement") return parseKeyed(out, RequirementOp::kEntitlementField);
    return fail("unknown clause '" + word + "'");
  }

  bool simple(RequirementExpression& out, RequirementOp op) {
    out.op = op;
    return advance();
  }

  // "(name)" names a code fragment; anything else is a group.
  bool parseParenthesised(RequirementExpression& out, int depth) {
    if (!advance()) return false;
    if (current_.kind == TokenKind::kString) {
      out.op = RequirementOp::kNamedCode;
      out.text = current_.text;
      if (!advance()) return false;
      return expect(TokenKind::kRightParen, "expected ')'");
    }
    if (!parseOr(out, depth + 1)) return false;
    return expect(TokenKind::kRightParen, "expected ')'");
  }

  bool expect(TokenKind kind, std::string message) {
    if (current_.kind != kind) return fail(std::move(message));
    return advance();
  }

  bool skipOptionalEqual() {
    if (current_.kind != TokenKind::kEqual) return true;
    return advance();
  }

  bool isStringToken() const {
    if (current_.kind == TokenKind::kString) return true;
    return current_.kind == TokenKind::kWord && !atWord("and") && !atWord("or");
  }

  bool parseString(std::string& out, std::string message) {
    if (!isStringToken()) return fail(std::move(message));
    out = current_.text;
    return advance();
  }

  bool parseHash(std::string& out) {
    if (current_.kind != TokenKind::kHash) return fail("expected a hash H\"...\"");
    out = current_.text;
    return advance();
  }

  bool parseIdentifier(RequirementExpression& out) {
    out.op = RequirementOp::kIdentifier;
    if (!advance() || !skipOptionalEqual()) return false;
    return parseString(out.text, "expected a string after 'identifier'");
  }

  bool parseCdHash(RequirementExpression& out) {
    out.op = RequirementOp::kCdHash;
    if (!advance() || !skipOptionalEqual()) return false;
    return parseHash(out.data);
  }

  bool parsePlatform(RequirementExpression& out) {
    out.op = RequirementOp::kPlatform;
    if (!advance() || !skipOptionalEqual()) return false;
    const std::string& digits = current_.text;
    std::uint32_t value = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (current_.kind != TokenKind::kWord || status != std::errc() ||
        end != digits.data() + digits.size()) {
      return fail("expected a platform number");
    }
    out.platform = value;
    return advance();
  }

  bool parseAnchor(RequirementExpression& out) {
    if (!advance()) return false;
    if (atWord("apple")) {
      if (!advance()) return false;
      if (atWord("generic")) return simple(out, RequirementOp::kAnchorAppleGeneric);
      if (isStringToken()) {
        out.op = RequirementOp::kNamedAnchor;
        return parseString(out.text, "expected an anchor name");
      }
      out.op = RequirementOp::kAnchorApple;
      return true;
    }
    if (atWord("trusted")) return simple(out, RequirementOp::kTrustedCerts);
    if (current_.kind == TokenKind::kEqual || current_.kind == TokenKind::kHash) {
      out.op = RequirementOp::kAnchorHash;
      out.slot = kAnchorSlot;
      return skipOptionalEqual() && parseHash(out.data);
    }
    return fail("expected 'apple', 'trusted' or a hash after 'anchor'");
  }

  bool parseSlot(std::int32_t& slot) {
    if (atWord("leaf")) {
      slot = kLeafSlot;
      return advance();
    }
    if (atWord("root") || atWord("anchor")) {
      slot = kAnchorSlot;
      return advance();
    }
    const std::string& digits = current_.text;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    if (current_.kind != TokenKind::kWord || digits.empty() || status != std::errc() ||
        end != digits.data() + digits.size()) {
      return fail("expected a certificate position: leaf, root or a number");
    }
    return advance();
  }

  bool parseCertificate(RequirementExpression& out) {
    if (!advance() || !parseSlot(out.slot)) return false;
    if (atWord("trusted")) return simple(out, RequirementOp::kTrustedCert);
    if (current_.kind == TokenKind::kEqual) {
      out.op = RequirementOp::kAnchorHash;
      return advance() && parseHash(out.data);
    }
    if (current_.kind != TokenKind::kLeftBracket) {
      return fail("expected '[', '=' or 'trusted' after the certificate position");
    }
    if (!advance()) return false;
    const std::size_t keyOffset = current_.offset;
    std::string key;
    if (!parseString(key, "expected a certificate field")) return false;
    if (!setCertificateKey(out, key, keyOffset)) return false;
    if (!expect(TokenKind::kRightBracket, "expected ']'")) return false;
    return parseMatch(out.match);
  }

  bool setCertificateKey(RequirementExpression& out, const std::string& key, std::size_t offset) {
    struct Prefix {
      std::string_view text;
      RequirementOp op;
    };
    constexpr std::array<Prefix, 3> kOidPrefixes = {
        {{"field.", RequirementOp::kCertGeneric},
         {"policy.", RequirementOp::kCertPolicy},
         {"timestamp.", RequirementOp::kCertFieldDate}}};
    for (const Prefix& prefix : kOidPrefixes) {
      if (!key.starts_with(prefix.text)) continue;
      if (prefix.op == RequirementOp::kCertFieldDate) {
        error_ = {offset, "date fields are not supported"};
        return false;
      }
      std::optional<std::string> oid = oidBytesFromText(key.substr(prefix.text.size()));
      if (!oid) {
        error_ = {offset, "'" + key + "' does not name a valid object identifier"};
        return false;
      }
      out.op = prefix.op;
      out.data = std::move(*oid);
      return true;
    }
    if (!isKnownSubjectKey(key)) {
      error_ = {offset, "unknown certificate field '" + key + "'"};
      return false;
    }
    out.op = RequirementOp::kCertField;
    out.text = key;
    return true;
  }

  bool parseKeyed(RequirementExpression& out, RequirementOp op) {
    out.op = op;
    if (!advance()) return false;
    if (!expect(TokenKind::kLeftBracket, "expected '['")) return false;
    if (!parseString(out.text, "expected a key")) return false;
    if (!expect(TokenKind::kRightBracket, "expected ']'")) return false;
    return parseMatch(out.match);
  }

  // No operator means an existence test. "=" with a leading or trailing '*'
  // is a wildcard comparison.
  bool parseMatch(Match& match) {
    match = {};
    switch (current_.kind) {
      case TokenKind::kEqual:
        match.op = MatchOp::kEqual;
        break;
      case TokenKind::kTilde:
        match.op = MatchOp::kContains;
        break;
      case TokenKind::kLess:
        match.op = MatchOp::kLessThan;
        break;
      case TokenKind::kGreater:
        match.op = MatchOp::kGreaterThan;
        break;
      case TokenKind::kLessEqual:
        match.op = MatchOp::kLessEqual;
        break;
      case TokenKind::kGreaterEqual:
        match.op = MatchOp::kGreaterEqual;
        break;
      default:
        return true;
    }
    if (!advance()) return false;
    if (!parseString(match.value, "expected a value to compare with")) return false;
    if (match.op == MatchOp::kEqual) applyWildcards(match);
    return true;
  }

  static void applyWildcards(Match& match) {
    std::string& value = match.value;
    const bool leading = value.size() >= 2 && value.front() == '*';
    const bool trailing = value.size() >= 2 && value.back() == '*';
    if (leading && trailing && value.size() >= 3) {
      match.op = MatchOp::kContains;
      value = value.substr(1, value.size() - 2);
    } else if (trailing && !leading) {
      match.op = MatchOp::kBeginsWith;
      value.pop_back();
    } else if (leading && !trailing) {
      match.op = MatchOp::kEndsWith;
      value.erase(0, 1);
    }
  }

  Lexer lexer_;
  Token current_;
  RequirementError error_;
};

}  // namespace

std::string RequirementError::describe() const {
  return message + " at offset " + std::to_string(offset);
}

RequirementParse parseRequirement(std::string_view text) { return Parser(text).run(); }

}  // namespace platform::security
