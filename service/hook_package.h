// The custom hook package: the spare copy of the service's program and
// property list that a repair installs from.
#pragma once

#include <string>

namespace validator {

// 0 usable; 1 hook plist missing; 2 hook program missing or not validly signed.
int checkCustomHookPackage(const std::string& hookPlistPath, const std::string& hookServicePath);

}  // namespace validator
