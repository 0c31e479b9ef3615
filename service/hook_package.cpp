#include "service/hook_package.h"

#include "service/codesign/code_signature.h"
#include "service/install_locations.h"
#include "service/trusted_folders.h"

namespace validator {

int checkCustomHookPackage(const std::string& hookPlistPath, const std::string& hookServicePath) {
  // What lies in a folder others may change may be theirs: the plist is
  // installed unchecked, so one there counts as missing.
  if (!pathExists(hookPlistPath) || !secureFolderChain(folderOfPath(hookPlistPath), "")) return 1;
  if (!pathExists(hookServicePath) || !secureFolderChain(folderOfPath(hookServicePath), "")) {
    return 2;
  }
  return validateCodeSignature(hookServicePath, "", {}) ? 0 : 2;
}

RunResult reinstallFromCustomHook() {
  // The KemClient folder is the product's own: one others could write is
  // made root's before anything is put into it.
  if (!secureFolderChain(getKemClientFolderPath(), getTarvoSupportFolderPath())) {
    return kResultReinstallCopyFailed;
  }
  // Judged as the hook package's program was: no identifier, no extra names.
  const auto validlySigned = [](const std::string& written) {
    return validateCodeSignature(written, "", {});
  };
  return reinstallFiles(getServiceExecutablePath(), getCustomHookServicePath(),
                        getServicePlistPath(), getCustomHookPlistPath(), validlySigned);
}

}  // namespace validator
