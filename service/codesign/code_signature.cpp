#include "service/codesign/code_signature.h"

#include "platform/security/verifier/sec_code.h"
#include "service/codesign/signature_requirement.h"
#include "service/codesign/signing_settings.h"

namespace validator {

namespace sec = platform::security;

// Every handle releases its object when this function returns, on every
// path.
bool validateCodeSignature(const std::string& path, const std::string& identifier,
                           const std::vector<std::string>& extraSignerNames) {
  const SigningSettings& settings = signingSettings();
  const std::vector<std::string> acceptedNames = acceptedSignerNames(settings, extraSignerNames);

  sec::TrustSettings trust;
  trust.appleAnchorFingerprints = settings.appleAnchors;
  sec::SecStaticCodeRef code;
  if (sec::SecStaticCodeCreateWithPath(path, sec::kSecCSDefaultFlags, trust, code) !=
          sec::kSecStatusSuccess ||
      !code) {
    return false;
  }

  sec::SecSigningInformationRef information;
  if (sec::SecCodeCopySigningInformation(code.get(), sec::kSecCSSigningInformation, information) !=
          sec::kSecStatusSuccess ||
      !information || !information->certificates || information->certificates->empty()) {
    return false;
  }

  const std::optional<std::string> signerName =
      matchSignerName(*information->certificates, acceptedNames);
  if (!signerName) return false;

  sec::SecRequirementRef requirement;
  if (sec::SecRequirementCreateWithString(signatureRequirementText(path, identifier, *signerName),
                                          sec::kSecCSDefaultFlags,
                                          requirement) != sec::kSecStatusSuccess ||
      !requirement) {
    return false;
  }

  return sec::SecStaticCodeCheckValidity(code.get(), validationFlags(path), requirement.get()) ==
         sec::kSecStatusSuccess;
}

}  // namespace validator
