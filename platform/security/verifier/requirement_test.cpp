#include "platform/security/verifier/requirement.h"

#include <gtest/gtest.h>

#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/testing/requirement_test_trees.h"
#include "vocabulary/testing/fixture_file.h"

namespace platform::security {
namespace {

using namespace test_trees;

constexpr char kName[] = "Developer ID Application: Tarvo Inc.";

struct TextCase {
  const char* label;
  std::string text;
  Expr expected;
};

std::string hex20(char byte) { return std::string(20, byte); }

std::vector<TextCase> textCases() {
  const std::string hash = hex20('\xab');
  Expr wildcardBegin = subject(kLeafSlot, "subject.O", MatchOp::kBeginsWith, "Tarvo");
  Expr anchorHash = leafOp(RequirementOp::kAnchorHash);
  anchorHash.slot = kAnchorSlot;
  anchorHash.data = hash;
  Expr trustedSecond = leafOp(RequirementOp::kTrustedCert);
  trustedSecond.slot = 1;
  Expr named = leafOp(RequirementOp::kNamedAnchor);
  named.text = "Something";
  Expr policy = extension(kAnchorSlot, "1.2.840.113635.100.5.1");
  policy.op = RequirementOp::kCertPolicy;
  Expr entitlement = leafOp(RequirementOp::kEntitlementField);
  entitlement.text = "com.apple.security.get-task-allow";
  entitlement.match = {MatchOp::kEqual, "true"};
  Expr platform = leafOp(RequirementOp::kPlatform);
  platform.platform = 1;
  return {
      {"template RV2 without identifier",
       "anchor trusted and certificate leaf[subject.CN] = \"" + std::string(kName) + "\"",
       both(anchorTrusted(), leafCommonName(kName))},
      {"template RV2 with identifier",
       "identifier \"com.tarvo.vesk\" and anchor trusted and certificate leaf[subject.CN] = \"" +
           std::string(kName) + "\"",
       both(identifier("com.tarvo.vesk"), both(anchorTrusted(), leafCommonName(kName)))},
      {"template without identifier",
       "anchor trusted and anchor apple generic and certificate leaf[subject.CN] = \"" +
           std::string(kName) + "\"",
       both(anchorTrusted(), both(anchorAppleGeneric(), leafCommonName(kName)))},
      {"template with identifier",
       "identifier \"com.tarvo.vesk\" and anchor apple generic and anchor trusted and "
       "certificate leaf[subject.CN] = \"" +
           std::string(kName) + "\"",
       both(identifier("com.tarvo.vesk"),
            both(anchorAppleGeneric(), both(anchorTrusted(), leafCommonName(kName))))},
      {"designated requirement of the real fixture",
       "identifier \"sentry-cli-Darwin-universal\" and anchor apple generic and certificate "
       "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
       "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
       "\"97JCY7859U\"",
       developerIdRequirement("sentry-cli-Darwin-universal", "97JCY7859U")},
      {"and binds tighter than or", "always or never and anchor trusted",
       either(always(), both(never(), anchorTrusted()))},
      {"not binds tighter than and", "! always and never", both(negation(always()), never())},
      {"parentheses group", "(always or never) and anchor trusted",
       both(either(always(), never()), anchorTrusted())},
      {"not of a group", "!(always or never)", negation(either(always(), never()))},
      {"double not", "! ! true", negation(negation(always()))},
      {"comments anywhere", "/* lead */ always /* in */ and // rest of line\n never",
       both(always(), never())},
      {"comment right after a word", "always/* why */and//\nnever", both(always(), never())},
      {"bare strings", "identifier com.tarvo.vesk and certificate leaf[subject.OU] = T4RV0K3M9Q",
       both(identifier("com.tarvo.vesk"),
            subject(kLeafSlot, "subject.OU", MatchOp::kEqual, "T4RV0K3M9Q"))},
      {"identifier with equals sign", "identifier = \"x\"", identifier("x")},
      {"escaped quote in a string", R"(identifier "a\"b")", identifier("a\"b")},
      {"cdhash", "cdhash H\"" + std::string(40, 'a') + "\"", cdhash(std::string(20, '\xaa'))},
      {"anchor hash", "certificate root = H\"ABABABABABABABABABABABABABABABABABABABAB\"",
       anchorHash},
      {"anchor equals hash", "anchor = H\"abababababababababababababababababababab\"", anchorHash},
      {"certificate trusted", "certificate 1 trusted", trustedSecond},
      {"wildcard prefix", "certificate leaf[subject.O] = \"Tarvo*\"", wildcardBegin},
      {"wildcard suffix", "cert leaf[subject.O] = *Inc.",
       subject(kLeafSlot, "subject.O", MatchOp::kEndsWith, "Inc.")},
      {"wildcard both sides", "certificate leaf[subject.O] = \"*arv*\"",
       subject(kLeafSlot, "subject.O", MatchOp::kContains, "arv")},
      {"contains operator", "certificate leaf[subject.O] ~ arv",
       subject(kLeafSlot, "subject.O", MatchOp::kContains, "arv")},
      {"ordering operators", "certificate -2[subject.C] >= \"A\" or certificate 2[subject.C] < B",
       either(subject(-2, "subject.C", MatchOp::kGreaterEqual, "A"),
              subject(2, "subject.C", MatchOp::kLessThan, "B"))},
      {"subject field without match is an existence test", "certificate root[subject.CN]",
       subject(kAnchorSlot, "subject.CN", MatchOp::kExists, "")},
      {"named anchor", "anchor apple Something", named},
      {"notarized", "notarized", notarized()},
      {"policy", "certificate anchor[policy.1.2.840.113635.100.5.1]", policy},
      {"entitlement", "entitlement[\"com.apple.security.get-task-allow\"] = true", entitlement},
      {"platform", "platform = 1", platform},
  };
}

TEST(RequirementParserTest, TextsGiveTheirTrees) {
  for (const TextCase& c : textCases()) {
    const RequirementParse parsed = parseRequirement(c.text);
    ASSERT_TRUE(parsed.expression) << c.label << ": " << parsed.error.describe();
    EXPECT_EQ(*parsed.expression, c.expected)
        << c.label << ": " << printRequirement(*parsed.expression);
  }
}

// The one escape in a string is \" (requirements.grammar, lexer rule
// STRING: a backslash is dropped only before a double quote; no other
// character follows one). A backslash has no spelling at all.
TEST(RequirementParserTest, StringsKnowOnlyTheEscapedQuote) {
  const struct {
    const char* text;
    std::optional<std::string> identifier;  // none: the text does not parse
  } cases[] = {
      {R"(identifier "a\"b")", "a\"b"},
      {R"(identifier "\"")", "\""},
      {R"(identifier "\"\"")", "\"\""},
      {R"(identifier "back\\slash")", std::nullopt},
      {R"(identifier "trailing\\")", std::nullopt},
      {R"(identifier "bad\q")", std::nullopt},
      {R"(identifier "bad\n")", std::nullopt},
      {R"(identifier "open\)", std::nullopt},
      {R"(identifier "\\\"")", std::nullopt},
  };
  for (const auto& c : cases) {
    const RequirementParse parsed = parseRequirement(c.text);
    ASSERT_EQ(parsed.expression.has_value(), c.identifier.has_value()) << c.text;
    if (c.identifier) {
      EXPECT_EQ(*parsed.expression, identifier(*c.identifier)) << c.text;
    }
  }
}

TEST(RequirementParserTest, PrintedTreesParseBackToTheSameTree) {
  for (const TextCase& c : textCases()) {
    const std::string printed = printRequirement(c.expected);
    const RequirementParse reparsed = parseRequirement(printed);
    ASSERT_TRUE(reparsed.expression)
        << c.label << ": " << printed << ": " << reparsed.error.describe();
    EXPECT_EQ(*reparsed.expression, c.expected) << c.label << ": " << printed;
  }
}

TEST(RequirementParserTest, BlobsEncodeAndDecodeToTheSameTree) {
  for (const TextCase& c : textCases()) {
    const std::vector<std::uint8_t> blob = encodeRequirement(c.expected);
    const RequirementParse decoded = decodeRequirement(blob);
    ASSERT_TRUE(decoded.expression) << c.label << ": " << decoded.error.describe();
    EXPECT_EQ(*decoded.expression, c.expected) << c.label;
  }
}

TEST(RequirementParserTest, PrinterQuotesValuesThatNeedIt) {
  EXPECT_EQ(printRequirement(identifier("a\"b")), R"(identifier "a\"b")");
  EXPECT_EQ(printRequirement(developerIdRequirement("tool", "ABCDE12345")),
            "identifier \"tool\" and anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
            "leaf[subject.OU] = \"ABCDE12345\"");
  EXPECT_EQ(printRequirement(both(either(always(), never()), negation(both(always(), never())))),
            "(always or never) and ! (always and never)");
}

struct MalformedCase {
  std::string text;
  std::size_t offset;
  const char* message;
};

TEST(RequirementParserTest, MalformedTextsAreRefusedWithPositionAndReason) {
  const MalformedCase cases[] = {
      {"", 0, "expected a requirement clause"},
      {"   ", 3, "expected a requirement clause"},
      {"always and", 10, "expected a requirement clause"},
      {"always or or never", 10, "expected a requirement clause"},
      {"always never", 7, "unexpected text after the requirement"},
      {"(always", 7, "expected ')'"},
      {"always)", 6, "unexpected text after the requirement"},
      {"identifier", 10, "expected a string after 'identifier'"},
      {"identifier \"abc", 11, "unterminated string"},
      {"identifier and", 11, "expected a string after 'identifier'"},
      {"always /* open", 7, "unterminated comment"},
      {"anchor", 6, "expected 'apple', 'trusted' or a hash after 'anchor'"},
      {"anchor google", 7, "expected 'apple', 'trusted' or a hash after 'anchor'"},
      {"cdhash H\"abcd\"", 8, "a hash must have 40 hexadecimal digits"},
      {"cdhash H\"" + std::string(39, '0') + "g\"", 48, "a hash may hold only hexadecimal digits"},
      {"cdhash \"" + std::string(40, '0') + "\"", 7, "expected a hash H\"...\""},
      {"certificate", 11, "expected a certificate position: leaf, root or a number"},
      {"certificate top[subject.CN]", 12,
       "expected a certificate position: leaf, root or a number"},
      {"certificate 99999999999[subject.CN]", 12,
       "expected a certificate position: leaf, root or a number"},
      {"certificate leaf subject.CN", 17,
       "expected '[', '=' or 'trusted' after the certificate position"},
      {"certificate leaf[subject.Cn] = x", 17, "unknown certificate field 'subject.Cn'"},
      {"certificate leaf[field.1.x.3]", 17,
       "'field.1.x.3' does not name a valid object identifier"},
      {"certificate leaf[timestamp.1.2.3] = x", 17, "date fields are not supported"},
      {"certificate leaf[subject.CN", 27, "expected ']'"},
      {"certificate leaf[subject.CN] =", 30, "expected a value to compare with"},
      {"platform = x", 11, "expected a platform number"},
      {"identifier x & y", 13, "unexpected character '&'"},
      {"bogus", 0, "unknown clause 'bogus'"},
      {std::string(300, '!') + "always", 198, "requirement nested too deeply"},
  };
  for (const MalformedCase& c : cases) {
    const RequirementParse parsed = parseRequirement(c.text);
    ASSERT_FALSE(parsed.expression) << c.text;
    EXPECT_EQ(parsed.error.message, c.message) << c.text;
    EXPECT_EQ(parsed.error.offset, c.offset) << c.text;
  }
}

TEST(RequirementParserTest, LongAndChainsAreBoundedNotRecursedWithoutLimit) {
  std::string text = "always";
  for (int i = 0; i < 5000; ++i) text += " and always";
  const RequirementParse parsed = parseRequirement(text);
  ASSERT_FALSE(parsed.expression);
  EXPECT_EQ(parsed.error.message, "requirement nested too deeply");
}

TEST(RequirementParserTest, ErrorDescriptionNamesTheOffset) {
  EXPECT_EQ(parseRequirement("always and").error.describe(),
            "expected a requirement clause at offset 10");
}

// The requirement set (slot 2) of slice `index` of the universal fixture, as
// the verifier finds it.
std::vector<std::uint8_t> sentryRequirementSet(std::size_t index = 0) {
  std::unique_ptr<StaticCode> code;
  if (!StaticCode::createWithPath(validator::testing::fixtureFile("sentry-cli-universal"), code)
           .ok()) {
    return {};
  }
  const SignatureReport report = code->signingInformation(VerifyOptions{});
  if (report.slices.size() <= index) return {};
  return report.slices[index].info.requirementsBlob;
}

TEST(RequirementBlobTest, DecodesTheDesignatedRequirementOfTheRealFixture) {
  const std::vector<std::uint8_t> set = sentryRequirementSet();
  ASSERT_EQ(set.size(), 188u);
  const RequirementSetParse decoded = decodeRequirementSet(set);
  ASSERT_TRUE(decoded.entries) << decoded.error.describe();
  ASSERT_EQ(decoded.entries->size(), 1u);
  EXPECT_EQ(decoded.entries->front().type, kDesignatedRequirementType);
  const Expr expected = developerIdRequirement("sentry-cli-Darwin-universal", "97JCY7859U");
  EXPECT_EQ(decoded.entries->front().expression, expected);

  const RequirementSetParse arm64 = decodeRequirementSet(sentryRequirementSet(1));
  ASSERT_TRUE(arm64.entries) << arm64.error.describe();
  EXPECT_EQ(arm64.entries->front().expression,
            developerIdRequirement("sentry_cli-ea42622b8db2f843", "97JCY7859U"));

  const RequirementParse reparsed = parseRequirement(printRequirement(expected));
  ASSERT_TRUE(reparsed.expression);
  EXPECT_EQ(*reparsed.expression, expected);
  // The encoder writes the very bytes the signer wrote.
  const std::vector<std::uint8_t> requirement(set.begin() + 20, set.end());
  EXPECT_EQ(encodeRequirement(expected), requirement);
}

TEST(RequirementBlobTest, EveryTruncationOfTheRealSetIsRefused) {
  const std::vector<std::uint8_t> set = sentryRequirementSet();
  ASSERT_FALSE(set.empty());
  for (std::size_t length = 0; length < set.size(); ++length) {
    std::vector<std::uint8_t> truncated(set.begin(), set.begin() + static_cast<long>(length));
    EXPECT_FALSE(decodeRequirementSet(truncated).entries) << length;
    // The same cut with the set's length field matching is still refused.
    if (length >= 8) {
      truncated[4] = 0;
      truncated[5] = 0;
      truncated[6] = static_cast<std::uint8_t>(length >> 8);
      truncated[7] = static_cast<std::uint8_t>(length);
      EXPECT_FALSE(decodeRequirementSet(truncated).entries) << length;
    }
  }
}

struct BlobEdit {
  const char* label;
  std::size_t offset;  // in the single requirement blob
  std::uint8_t value;
  const char* message;
};

TEST(RequirementBlobTest, MalformedRequirementBlobsAreRefusedWithReason) {
  const std::vector<std::uint8_t> set = sentryRequirementSet();
  ASSERT_FALSE(set.empty());
  const std::vector<std::uint8_t> original(set.begin() + 20, set.end());
  const BlobEdit edits[] = {
      {"wrong magic", 3, 0x01, "not a requirement blob"},
      {"length field too large", 7, 0xa9, "requirement blob length does not match the blob"},
      {"unsupported kind", 11, 0x02, "unsupported requirement kind 2"},
      {"opcode flag bit", 12, 0x80, "unknown opcode 2147483654"},
      {"opcode beyond the last", 15, 0x30, "unknown opcode 48"},
      {"nonzero string padding", 51, 0x01, "bad string operand"},
      {"string longer than the blob", 22, 0x01, "bad string operand"},
      {"unknown match operation", 91, 0x09, "unsupported match operation 9"},
      {"object identifier ends mid-arc", 85, 0x86, "bad object identifier"},
  };
  for (const BlobEdit& edit : edits) {
    std::vector<std::uint8_t> blob = original;
    blob[edit.offset] = edit.value;
    const RequirementParse decoded = decodeRequirement(blob);
    ASSERT_FALSE(decoded.expression) << edit.label;
    EXPECT_EQ(decoded.error.message, edit.message) << edit.label;
  }
  std::vector<std::uint8_t> longer = original;
  longer.insert(longer.end(), {0, 0, 0, 1});
  longer[7] = static_cast<std::uint8_t>(longer.size());
  EXPECT_EQ(decodeRequirement(longer).error.message, "bytes left after the expression");
}

TEST(RequirementBlobTest, SetEntriesPointingOutsideTheSetAreRefused) {
  std::vector<std::uint8_t> set = sentryRequirementSet();
  ASSERT_FALSE(set.empty());
  set[19] = 0x08;  // into the index itself
  EXPECT_EQ(decodeRequirementSet(set).error.message, "requirement offset outside the set");
  set[18] = 0x01;  // past the end
  EXPECT_EQ(decodeRequirementSet(set).error.message, "requirement offset outside the set");
}

}  // namespace
}  // namespace platform::security
