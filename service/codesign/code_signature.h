// The signature check of the service's program and the hook package's copy:
// validateCodeSignature.
#pragma once

#include <string>
#include <vector>

namespace validator {

// True when the file carries a valid signature made by an accepted signer:
// the configured names, then the extra names. An empty identifier asks for
// no particular signing identifier.
bool validateCodeSignature(const std::string& path, const std::string& identifier,
                           const std::vector<std::string>& extraSignerNames);

}  // namespace validator
