#include "service/codesign/signing_settings.h"

#include "validator_settings.h"

namespace validator {

const SigningSettings& signingSettings() {
  static const SigningSettings settings{settings::kSignerOrganization,
                                        settings::kSignerCommonName, settings::kSignerTeamId};
  return settings;
}

}  // namespace validator
