#include "vocabulary/constants.h"

#include <gtest/gtest.h>

#include <string_view>

namespace validator {
namespace {

// The client product and launchd read these texts; a typo is a silent break.
TEST(Constants, TextsAreExactlyTheSystemsVocabulary) {
  const struct {
    std::string_view actual, expected;
  } cases[] = {
      {kLaunchDaemonsFolder, "/Library/LaunchDaemons"},
      {kServicePlistFileName, "com.tarvo.veskservice.plist"},
      {kCustomHookFolderName, "customhook"},
      {kServiceLabel, "Tarvo_Ostrel_Software_Integrity_Service"},
      {kValidatorArgumentPrefix, "-validator="},
      {kStatusVeskAlreadyLoaded, "VeskAlreadyLoaded"},
      {kStatusVeskRestarted, "VeskRestarted"},
      {kStatusVeskRestartFailed, "VeskRestartFailed"},
      {kStatusServiceDoesNotExistOrSigningFailed, "serviceDoesNotExistOrSigningFailed"},
      {kStatusPlistInvalid, "PlistInvalid"},
      {kStatusUnableToUnloadPlist, "Unable to unload plist for reloading"},
      {kStatusAbleToLoadPlist, "Able to load plist"},
      {kStatusServiceReplacedAndRestarted, "ServiceReplacedAndRestarted"},
      {kStatusUnableToCreateKemClientFolder, "Unable To Create KemClientFolder"},
      {kStatusUnableToChangePermissions, "Unable to change permissions"},
      {kStatusVeskCopyFailed, "VESK copy failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
  EXPECT_EQ(kValidatorArgumentPrefixLength, 11u);
}

}  // namespace
}  // namespace validator
