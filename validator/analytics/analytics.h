// The record of a run's outcome that the client reads: Base64 of a compact
// JSON object in "TarvoOstrelValidatorAnalytics.json" in the KemClient folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace validator {

struct ValidatorAnalytics {
  std::int32_t isValidVESK = 0;               // 1 valid, 0 missing, 2 present but not signed
  std::int32_t isValidCustomHookPackage = 0;  // 0 usable, 1 not
  std::string currentServiceStatus;
  std::string validator;
};

// Logs its steps; reports nothing back.
void writeAnalyticsRecord(ValidatorAnalytics analytics);
// RFC 4648 standard alphabet with padding, one line.
std::string encodeBase64(std::string_view bytes);
std::string getAnalyticsFilePath();

}  // namespace validator
