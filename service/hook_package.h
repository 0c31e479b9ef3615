// The custom hook package: the spare copy of the service's program and
// property list that a repair installs from.
#pragma once

#include <string>

#include "vocabulary/run_result.h"

namespace validator {

// 0 usable; 1 hook plist missing; 2 hook program missing or not validly
// signed. A file in a folder that others may change (secureFolderChain)
// counts as missing.
int checkCustomHookPackage(const std::string& hookPlistPath, const std::string& hookServicePath);
// Hook program, then hook plist, into place; 0, or 17 as soon as one fails.
// The program is installed root's and only root's, and only when the copy
// written is validly signed: the bytes installed are the bytes checked, not
// what the hook's file held when the package was judged. A KemClient folder
// that others may change is made root's first; 17 when that fails.
RunResult reinstallFromCustomHook();

}  // namespace validator
