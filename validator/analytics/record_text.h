// The pure halves of the analytics record: its JSON text, and reading a
// stored record back (for support tools). No file or log access here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "validator/analytics/analytics.h"

namespace validator {

// The compact JSON object with the members "validator",
// "currentServiceStatus", "isValidVESK", "isValidCustomHookPackage" in that
// order. Each text is taken up to its first zero byte and escaped as
// RapidJSON's writer does by default.
std::string analyticsJson(const ValidatorAnalytics& analytics);

// The bytes of strict padded Base64 (standard alphabet, no line breaks, no
// whitespace, zero bits under the padding); nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

enum class StoredRecordError {
  kNone,
  kNotBase64,
  kNotJson,
  kNotExpectedObject,  // JSON, but not the object of the four members
};

struct StoredRecord {
  StoredRecordError error = StoredRecordError::kNone;
  std::string json;  // the decoded JSON text, when error is kNone
};

// Decodes a stored record (the whole file content) and checks that it is
// the expected object: exactly the four members, strings and integers.
StoredRecord readStoredRecord(std::string_view fileContent);

// The record's JSON laid out over several lines for people to read.
// Expects a text that readStoredRecord accepted.
std::string prettyRecordJson(std::string_view json);

}  // namespace validator
