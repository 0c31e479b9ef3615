#include "service/codesign/signature_requirement.h"

#include <algorithm>

namespace validator {
namespace {

using platform::security::SecCSFlags;

constexpr char kProductGenerationMarker[] = "RV2";
constexpr char kBundleMarker[] = ".framework";
constexpr char kPlaceholder[] = "%@";

constexpr char kTemplateMarkedWithoutIdentifier[] =
    "anchor trusted and certificate leaf[subject.CN] = \"%@\"";
constexpr char kTemplateMarkedWithIdentifier[] =
    "identifier \"%@\" and anchor trusted and certificate leaf[subject.CN] = \"%@\"";
constexpr char kTemplateWithoutIdentifier[] =
    "anchor trusted and anchor apple generic and certificate leaf[subject.CN] = \"%@\"";
constexpr char kTemplateWithIdentifier[] =
    "identifier \"%@\" and anchor apple generic and anchor trusted and certificate "
    "leaf[subject.CN] = \"%@\"";

bool contains(const std::string& text, const char* marker) {
  return text.find(marker) != std::string::npos;
}

// Every placeholder sits inside double quotes. Escaping keeps a quote or a
// backslash in a value part of that string, so no value can add clauses of
// its own to the requirement.
std::string quotedContent(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Fills the placeholders in order with `values`.
std::string fill(const std::string& pattern, const std::vector<std::string>& values) {
  std::string out;
  std::size_t start = 0;
  for (const std::string& value : values) {
    const std::size_t at = pattern.find(kPlaceholder, start);
    if (at == std::string::npos) break;
    out += pattern.substr(start, at - start) + quotedContent(value);
    start = at + 2;
  }
  return out + pattern.substr(start);
}

}  // namespace

std::vector<std::string> acceptedSignerNames(const SigningSettings& settings,
                                             const std::vector<std::string>& extraSignerNames) {
  std::vector<std::string> names = {settings.organization, settings.commonName,
                                    settings.commonName + " (" + settings.teamId + ")"};
  names.insert(names.end(), extraSignerNames.begin(), extraSignerNames.end());
  return names;
}

std::optional<std::string> matchSignerName(
    const std::vector<platform::security::SecCertificateRef>& certificates,
    const std::vector<std::string>& acceptedNames) {
  for (const platform::security::SecCertificateRef& certificate : certificates) {
    std::optional<std::string> commonName;
    if (platform::security::SecCertificateCopyCommonName(certificate.get(), commonName) !=
            platform::security::kSecStatusSuccess ||
        !commonName) {
      continue;
    }
    const auto match = std::find(acceptedNames.begin(), acceptedNames.end(), *commonName);
    if (match != acceptedNames.end()) return *match;
  }
  return std::nullopt;
}

std::string signatureRequirementText(const std::string& path, const std::string& identifier,
                                     const std::string& signerName) {
  const bool marked = contains(path, kProductGenerationMarker);
  if (identifier.empty()) {
    return fill(marked ? kTemplateMarkedWithoutIdentifier : kTemplateWithoutIdentifier,
                {signerName});
  }
  return fill(marked ? kTemplateMarkedWithIdentifier : kTemplateWithIdentifier,
              {identifier, signerName});
}

SecCSFlags validationFlags(const std::string& path) {
  return contains(path, kBundleMarker) ? platform::security::kSecCSDoNotValidateResources
                                       : platform::security::kSecCSCheckAllArchitectures;
}

}  // namespace validator
