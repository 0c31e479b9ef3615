#include "service/codesign/signature_requirement.h"

#include "service/codesign/cf_owned.h"

namespace validator {
namespace {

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

// Every placeholder sits inside double quotes. Escaping keeps a quote in a
// value part of that string, so no value can add clauses of its own to the
// requirement; the language has no escape for a backslash, so a value with
// one has no place in it.
std::optional<std::string> quotedContent(const std::string& value) {
  if (value.find('\\') != std::string::npos) return std::nullopt;
  std::string out;
  for (char c : value) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Fills the placeholders in order with `values`.
std::optional<std::string> fill(const std::string& pattern,
                                const std::vector<std::string>& values) {
  std::string out;
  std::size_t start = 0;
  for (const std::string& value : values) {
    const std::size_t at = pattern.find(kPlaceholder, start);
    if (at == std::string::npos) break;
    const std::optional<std::string> content = quotedContent(value);
    if (!content) return std::nullopt;
    out += pattern.substr(start, at - start) + *content;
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

std::optional<std::string> matchSignerName(CFArrayRef certificates,
                                           const std::vector<std::string>& acceptedNames) {
  // An accepted name that is not UTF-8 has no platform string and matches
  // no certificate.
  std::vector<CFOwned<CFStringRef>> acceptedStrings;
  acceptedStrings.reserve(acceptedNames.size());
  for (const std::string& name : acceptedNames) acceptedStrings.push_back(utf8String(name.c_str()));

  for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
    // Got from the array, which keeps its reference.
    const auto certificate =
        static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certificates, i)));
    CFOwned<CFStringRef> commonName;
    if (SecCertificateCopyCommonName(certificate, commonName.out()) != errSecSuccess ||
        !commonName) {
      continue;
    }
    for (std::size_t k = 0; k < acceptedStrings.size(); ++k) {
      if (acceptedStrings[k] &&
          CFStringCompare(commonName.get(), acceptedStrings[k].get(), 0) == kCFCompareEqualTo) {
        return acceptedNames[k];
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> signatureRequirementText(const std::string& path,
                                                    const std::string& identifier,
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
  return contains(path, kBundleMarker) ? kSecCSDoNotValidateResources
                                       : kSecCSCheckAllArchitectures;
}

}  // namespace validator
