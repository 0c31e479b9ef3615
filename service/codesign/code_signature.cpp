#include "service/codesign/code_signature.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "service/codesign/cf_owned.h"
#include "service/codesign/signature_requirement.h"
#include "service/codesign/signing_settings.h"

namespace validator {
namespace {

// The certificate list of the signing information, signing certificate
// first; null when there is none or it holds no certificate. Got, not
// copied: it lives as long as `information`.
CFArrayRef certificatesOf(CFDictionaryRef information) {
  if (!CFDictionaryContainsKey(information, kSecCodeInfoCertificates)) return nullptr;
  CFTypeRef entry = CFDictionaryGetValue(information, kSecCodeInfoCertificates);
  if (entry == nullptr || CFGetTypeID(entry) != CFArrayGetTypeID()) return nullptr;
  const auto certificates = static_cast<CFArrayRef>(entry);
  return CFArrayGetCount(certificates) > 0 ? certificates : nullptr;
}

}  // namespace

// Every object created or copied here is held by a CFOwned and released
// when this function returns, on every path.
bool validateCodeSignature(const std::string& path, const std::string& identifier,
                           const std::vector<std::string>& extraSignerNames) {
  const std::vector<std::string> acceptedNames =
      acceptedSignerNames(signingSettings(), extraSignerNames);

  const CFOwned<CFStringRef> pathText = utf8String(path.c_str());
  if (!pathText) return false;
  const CFOwned<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.get(),
                                                            kCFURLPOSIXPathStyle, false));
  if (!url) return false;
  CFOwned<SecStaticCodeRef> code;
  if (SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out()) != errSecSuccess ||
      !code) {
    return false;
  }

  CFOwned<CFDictionaryRef> information;
  if (SecCodeCopySigningInformation(code.get(), kSecCSSigningInformation, information.out()) !=
          errSecSuccess ||
      !information) {
    return false;
  }
  const CFArrayRef certificates = certificatesOf(information.get());
  if (certificates == nullptr) return false;

  const std::optional<std::string> signerName = matchSignerName(certificates, acceptedNames);
  if (!signerName) return false;

  const std::optional<std::string> requirementSource =
      signatureRequirementText(path, identifier, *signerName);
  if (!requirementSource) return false;
  const CFOwned<CFStringRef> requirementText = utf8String(requirementSource->c_str());
  if (!requirementText) return false;
  CFOwned<SecRequirementRef> requirement;
  if (SecRequirementCreateWithString(requirementText.get(), kSecCSDefaultFlags,
                                     requirement.out()) != errSecSuccess ||
      !requirement) {
    return false;
  }

  return SecStaticCodeCheckValidity(code.get(), validationFlags(path), requirement.get()) ==
         errSecSuccess;
}

}  // namespace validator
