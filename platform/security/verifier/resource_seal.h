// The check of a bundle's resources against the seal in _CodeSignature/CodeResources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

struct SealOptions {
  // Leave the bundle's files out entirely.
  bool skipBundleFiles = false;
  // The platform's strict validation: weak rules, version 1 seals, unsealed
  // files in the bundle's root and in _CodeSignature, and entries that are
  // neither files, folders nor links are refused.
  bool strict = false;
  // With `strict`: a sealed link must stay inside the bundle, in what the
  // seal covers, or lead into /System/ or /Library/.
  bool restrictSymlinks = false;
};

// Whether a seal's rule `pattern` matches `path` (relative to Contents/),
// as the platform decides it with regcomp(REG_EXTENDED | REG_NOSUB) and
// regexec; nullopt when the pattern does not compile. The check decides
// the usual patterns without the regular expression engine, to the same
// answer.
std::optional<bool> resourceRuleMatches(const std::string& pattern, const std::string& path);

// Checks what the CodeDirectories of one slice seal through special slots
// -1 (Info.plist) and -3 (the resource seal) for the executable at
// `executablePath`. It is a bundle's main executable when it sits at
// <bundle>/Contents/MacOS/<name> and the bundle's Info.plist names it; then
// Contents/Info.plist and Contents/_CodeSignature/CodeResources must match
// their slots, and every file of the bundle must be what the seal says, by
// every hash type the CodeDirectories use. Otherwise slot -1 binds
// `embeddedInfoPlist` (the __info_plist section) and a set slot -3 fails
// unless bundle files are skipped. Fails with kResourceSealBroken naming
// the file and the platform's result.
Status checkResourceSeal(const std::string& executablePath,
                         const std::vector<CodeDirectory>& codeDirectories,
                         std::optional<ByteView> embeddedInfoPlist, const SealOptions& options);

}  // namespace platform::security
