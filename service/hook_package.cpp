#include "service/hook_package.h"

#include "service/codesign/code_signature.h"
#include "service/install_locations.h"
#include "service/trusted_folders.h"

namespace validator {

namespace {

// Missing when the file or a folder on its way is not there; untrusted for
// anything else that is not root's alone.
bool missing(const TrustedFile& file) {
  if (!file.folder.trusted()) return file.folder.answer == FolderAnswer::kMissing;
  return file.file.answer == FileAnswer::kMissing;
}

HookLook failed(HookAnswer answer, const std::string& path, const TrustedFile& file) {
  return {answer, path, file.why()};
}

}  // namespace

HookLook lookAtCustomHookPackage(const std::string& hookPlistPath,
                                 const std::string& hookServicePath) {
  // The plist is installed as it is, so one anyone else could have written
  // is as good as none.
  const TrustedFile plist = openTrustedFile(hookPlistPath);
  if (!plist.usable()) {
    return failed(missing(plist) ? HookAnswer::kPlistMissing : HookAnswer::kPlistUntrusted,
                  hookPlistPath, plist);
  }
  const TrustedFile program = openTrustedFile(hookServicePath);
  if (!program.usable()) {
    return failed(missing(program) ? HookAnswer::kProgramMissing : HookAnswer::kProgramUntrusted,
                  hookServicePath, program);
  }
  // The folder and the file are root's alone: the path leads to the file
  // just judged, for the signature check that reads by path.
  if (!validateCodeSignature(hookServicePath, "", {})) {
    return {HookAnswer::kProgramNotSigned, hookServicePath, "not validly signed"};
  }
  return {};
}

std::string hookLookLine(const HookLook& look) {
  if (look.answer != HookAnswer::kPlistUntrusted && look.answer != HookAnswer::kProgramUntrusted) {
    return {};
  }
  return "Custom hook package not usable: " + look.file + " is " + look.why;
}

RepairOutcome reinstallFromCustomHook() {
  // Judged as the hook package's program was: no identifier, no extra names.
  const auto validlySigned = [](const std::string& written) {
    return validateCodeSignature(written, "", {});
  };
  return reinstallFiles(getServiceExecutablePath(), getCustomHookServicePath(),
                        getServicePlistPath(), getCustomHookPlistPath(), validlySigned);
}

}  // namespace validator
