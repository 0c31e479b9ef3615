// The record of a run's outcome that the client reads: Base64 of a compact
// JSON object in "TarvoOstrelValidatorAnalytics.json" in the KemClient folder.
#pragma once

#include <cstdint>
#include <string>

namespace validator {

struct ValidatorAnalytics {
  std::int32_t isValidVESK = 0;               // 1 valid, 0 missing, 2 present but not signed
  std::int32_t isValidCustomHookPackage = 0;  // 0 usable, 1 not
  std::string currentServiceStatus;
  std::string validator;
};

// One member of the record's JSON object: a text or a number of
// ValidatorAnalytics (the other pointer is null).
struct RecordMember {
  const char* key;
  std::string ValidatorAnalytics::*text;
  std::int32_t ValidatorAnalytics::*number;
};

// The record's members in the order the object holds them. The writer, the
// reader and analytics-dump all go by this list, and a stored record must
// have exactly these members.
inline constexpr RecordMember kRecordMembers[] = {
    {"validator", &ValidatorAnalytics::validator, nullptr},
    {"currentServiceStatus", &ValidatorAnalytics::currentServiceStatus, nullptr},
    {"isValidVESK", nullptr, &ValidatorAnalytics::isValidVESK},
    {"isValidCustomHookPackage", nullptr, &ValidatorAnalytics::isValidCustomHookPackage},
};

// Logs its steps; reports nothing back.
void writeAnalyticsRecord(ValidatorAnalytics analytics);
std::string getAnalyticsFilePath();

}  // namespace validator
