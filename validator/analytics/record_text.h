// The pure halves of the analytics record: its JSON text, and reading a
// stored record back (for support tools). No file or log access here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "validator/analytics/analytics.h"

namespace validator {

// The compact JSON object of kRecordMembers, in that order. Each text is
// taken up to its first zero byte and escaped as RapidJSON's writer does by
// default.
std::string analyticsJson(const ValidatorAnalytics& analytics);

enum class StoredRecordError {
  kNone,
  kNotBase64,
  kNotJson,
  kNotExpectedObject,  // JSON, but not the object of kRecordMembers
};

struct StoredRecord {
  StoredRecordError error = StoredRecordError::kNone;
  std::string json;  // the decoded JSON text, when error is kNone
};

// Decodes a stored record (the whole file content) and checks that it is
// the expected object: exactly the members of kRecordMembers, each a string
// or an integer as listed.
StoredRecord readStoredRecord(std::string_view fileContent);

// The members' keys in order, joined by ", ", for people to read.
std::string recordMemberKeys();

// The record's JSON laid out over several lines for people to read.
// Expects a text that readStoredRecord accepted.
std::string prettyRecordJson(std::string_view json);

}  // namespace validator
