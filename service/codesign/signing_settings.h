#pragma once

// The build-time signer settings as one value. Each executable or test links
// exactly one library that defines `signingSettings()` (see
// validator_signing_settings_library in this folder's CMakeLists.txt), so a
// test build and the product differ only in that library.

#include <string>

namespace validator {

struct SigningSettings {
  std::string organization;  // the maker's organisation name
  std::string commonName;    // its Developer ID application certificate's common name
  std::string teamId;        // its ten-character team identifier
};

// Built once from the linked settings; lives for the whole program.
const SigningSettings& signingSettings();

}  // namespace validator
