#include "service/hook_package.h"

#include "service/codesign/code_signature.h"
#include "service/install_locations.h"

namespace validator {

int checkCustomHookPackage(const std::string& hookPlistPath, const std::string& hookServicePath) {
  if (!pathExists(hookPlistPath)) return 1;
  if (!pathExists(hookServicePath)) return 2;
  return validateCodeSignature(hookServicePath, "", {}) ? 0 : 2;
}

RunResult reinstallFromCustomHook() {
  // Judged as the hook package's program was: no identifier, no extra names.
  const auto validlySigned = [](const std::string& written) {
    return validateCodeSignature(written, "", {});
  };
  return reinstallFiles(getServiceExecutablePath(), getCustomHookServicePath(),
                        getServicePlistPath(), getCustomHookPlistPath(), validlySigned);
}

}  // namespace validator
