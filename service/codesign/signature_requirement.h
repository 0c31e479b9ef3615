// The pure steps of the signature check: which signer names are accepted,
// which requirement is built for a path, and with which validation options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "service/codesign/signing_settings.h"

namespace validator {

// The organisation, the common name, the common name followed by " (" team
// ")", then each extra name unchanged and in order (an empty one included).
std::vector<std::string> acceptedSignerNames(const SigningSettings& settings,
                                             const std::vector<std::string>& extraSignerNames);

// The common name of the first certificate in `certificates` (an array of
// certificates, leaf first) that is an accepted name, compared whole and
// with exact case; none when no certificate matches. The answer is always
// one of `acceptedNames`.
std::optional<std::string> matchSignerName(CFArrayRef certificates,
                                           const std::vector<std::string>& acceptedNames);

// The requirement for `path`: without "anchor apple generic" when the path
// contains "RV2", with an identifier clause when `identifier` is not empty,
// naming `signerName` as the leaf's common name. None when a value holds a
// backslash, which the requirement language cannot express (its strings know
// one escape, \" for a quote): no requirement names such a signer.
std::optional<std::string> signatureRequirementText(const std::string& path,
                                                    const std::string& identifier,
                                                    const std::string& signerName);

// kSecCSDoNotValidateResources when the path contains ".framework", else
// kSecCSCheckAllArchitectures.
SecCSFlags validationFlags(const std::string& path);

}  // namespace validator
