#include "validator/analytics/record_text.h"

#include <gtest/gtest.h>

#include <string>

#include "validator/analytics/analytics.h"
#include "validator/analytics/base64.h"

namespace validator {
namespace {

ValidatorAnalytics recordWithValue(std::string value) {
  ValidatorAnalytics analytics;
  analytics.isValidVESK = 1;
  analytics.isValidCustomHookPackage = 0;
  analytics.currentServiceStatus = "VeskRestarted";
  analytics.validator = std::move(value);
  return analytics;
}

std::string expectedJson(const std::string& escapedValue) {
  return "{\"validator\":\"" + escapedValue +
         "\",\"currentServiceStatus\":\"VeskRestarted\",\"isValidVESK\":1,"
         "\"isValidCustomHookPackage\":0}";
}

struct EscapeCase {
  const char* what;
  std::string value;
  std::string escaped;
};

void PrintTo(const EscapeCase& value, std::ostream* out) { *out << value.what; }

class RecordJsonEscaping : public testing::TestWithParam<EscapeCase> {};

INSTANTIATE_TEST_SUITE_P(
    ValueTexts, RecordJsonEscaping,
    testing::Values(EscapeCase{"empty", "", ""}, EscapeCase{"quote", "a\"b", "a\\\"b"},
                    EscapeCase{"backslash", "a\\b", "a\\\\b"},
                    EscapeCase{"line feed", "a\nb", "a\\nb"},
                    EscapeCase{"short escapes", "\b\t\f\r", "\\b\\t\\f\\r"},
                    EscapeCase{"control bytes", "\x01\x0b\x1f", "\\u0001\\u000B\\u001F"},
                    EscapeCase{"solidus", "a/b", "a/b"}, EscapeCase{"delete", "\x7f", "\x7f"},
                    EscapeCase{"non-ASCII", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
                    EscapeCase{"zero byte ends the text", std::string("ab\0cd", 5), "ab"}),
    [](const testing::TestParamInfo<EscapeCase>& param) { return std::to_string(param.index); });

TEST_P(RecordJsonEscaping, ValueIsEscapedLikeTheDefaultWriter) {
  EXPECT_EQ(analyticsJson(recordWithValue(GetParam().value)), expectedJson(GetParam().escaped))
      << GetParam().what;
}

TEST_P(RecordJsonEscaping, EncodedRecordDecodesToTheSameJson) {
  const std::string json = analyticsJson(recordWithValue(GetParam().value));
  const StoredRecord stored = readStoredRecord(encodeBase64(json));
  ASSERT_EQ(stored.error, StoredRecordError::kNone) << GetParam().what;
  EXPECT_EQ(stored.json, json);
}

TEST(RecordJson, MembersInOrderWithoutWhitespace) {
  ValidatorAnalytics analytics;
  analytics.isValidVESK = 2;
  analytics.isValidCustomHookPackage = 1;
  analytics.currentServiceStatus = "Unable to unload plist for reloading";
  analytics.validator = "v 1";
  EXPECT_EQ(analyticsJson(analytics),
            "{\"validator\":\"v 1\",\"currentServiceStatus\":\"Unable to unload plist for "
            "reloading\",\"isValidVESK\":2,\"isValidCustomHookPackage\":1}");
}

TEST(RecordJson, StatusTextIsCutAtItsFirstZeroByteToo) {
  ValidatorAnalytics analytics;
  analytics.currentServiceStatus = std::string("Vesk\0Restarted", 14);
  EXPECT_EQ(analyticsJson(analytics),
            "{\"validator\":\"\",\"currentServiceStatus\":\"Vesk\",\"isValidVESK\":0,"
            "\"isValidCustomHookPackage\":0}");
}

TEST(RecordJson, NegativeNumbersKeepTheirSign) {
  ValidatorAnalytics analytics;
  analytics.isValidVESK = -1;
  analytics.isValidCustomHookPackage = -2147483647 - 1;
  EXPECT_EQ(analyticsJson(analytics),
            "{\"validator\":\"\",\"currentServiceStatus\":\"\",\"isValidVESK\":-1,"
            "\"isValidCustomHookPackage\":-2147483648}");
}

struct StoredCase {
  const char* what;
  std::string content;
  StoredRecordError error;
};

void PrintTo(const StoredCase& value, std::ostream* out) { *out << value.what; }

class StoredRecordJudgement : public testing::TestWithParam<StoredCase> {};

INSTANTIATE_TEST_SUITE_P(
    Contents, StoredRecordJudgement,
    testing::Values(
        StoredCase{"not Base64", "not base64!", StoredRecordError::kNotBase64},
        StoredCase{"trailing line break", encodeBase64("{}") + "\n", StoredRecordError::kNotBase64},
        StoredCase{"empty file", "", StoredRecordError::kNotJson},
        StoredCase{"not JSON", encodeBase64("hello"), StoredRecordError::kNotJson},
        StoredCase{"array", encodeBase64("[1,2]"), StoredRecordError::kNotExpectedObject},
        StoredCase{"member missing",
                   encodeBase64("{\"validator\":\"\",\"currentServiceStatus\":\"x\","
                                "\"isValidVESK\":1}"),
                   StoredRecordError::kNotExpectedObject},
        StoredCase{"member extra",
                   encodeBase64("{\"validator\":\"\",\"currentServiceStatus\":\"x\","
                                "\"isValidVESK\":1,\"isValidCustomHookPackage\":0,\"x\":0}"),
                   StoredRecordError::kNotExpectedObject},
        StoredCase{"number as text",
                   encodeBase64("{\"validator\":\"\",\"currentServiceStatus\":\"x\","
                                "\"isValidVESK\":\"1\",\"isValidCustomHookPackage\":0}"),
                   StoredRecordError::kNotExpectedObject},
        StoredCase{"written record", encodeBase64(analyticsJson(recordWithValue("v"))),
                   StoredRecordError::kNone}),
    [](const testing::TestParamInfo<StoredCase>& param) { return std::to_string(param.index); });

TEST_P(StoredRecordJudgement, EachFaultOfAStoredRecordIsToldApart) {
  EXPECT_EQ(readStoredRecord(GetParam().content).error, GetParam().error) << GetParam().what;
}

TEST(PrettyRecord, LaysTheMembersOutOnePerLineInOrder) {
  EXPECT_EQ(prettyRecordJson(analyticsJson(recordWithValue("a\"b"))),
            "{\n"
            "    \"validator\": \"a\\\"b\",\n"
            "    \"currentServiceStatus\": \"VeskRestarted\",\n"
            "    \"isValidVESK\": 1,\n"
            "    \"isValidCustomHookPackage\": 0\n"
            "}");
}

}  // namespace
}  // namespace validator
