#include "service/codesign/signing_settings.h"

#include "validator_settings.h"

namespace validator {

const SigningSettings& signingSettings() {
  static const SigningSettings settings{
      settings::kSignerOrganization, settings::kSignerCommonName, settings::kSignerTeamId,
      platform::security::parseSha256FingerprintList(settings::kAppleAnchors)
          .value_or(std::vector<platform::security::Sha256Fingerprint>{})};
  return settings;
}

}  // namespace validator
