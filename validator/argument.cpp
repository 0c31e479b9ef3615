#include "validator/argument.h"

#include "vocabulary/constants.h"

namespace validator {

std::optional<std::string> extractValidatorValue(const std::string& argument) {
  if (argument.size() < kValidatorArgumentPrefixLength) {
    return std::nullopt;
  }
  return argument.substr(kValidatorArgumentPrefixLength);
}

}  // namespace validator
