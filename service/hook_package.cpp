#include "service/hook_package.h"

#include "service/codesign/code_signature.h"
#include "service/install_locations.h"

namespace validator {

int checkCustomHookPackage(const std::string& hookPlistPath, const std::string& hookServicePath) {
  if (!pathExists(hookPlistPath)) return 1;
  if (!pathExists(hookServicePath)) return 2;
  return validateCodeSignature(hookServicePath, "", {}) ? 0 : 2;
}

}  // namespace validator
