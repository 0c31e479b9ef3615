#include "vocabulary/constants.h"
#include "vocabulary/fixed_path.h"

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
      {kTarvoFolderName, "Tarvo"},
      {kKemClientFolderName, "TarvoKEMClient"},
      {kServiceExecutableName, "VESKService"},
      {kDesktopCommonFolderName, "Tarvo Desktop Common"},
      {kOstrelClientFolderName, "TarvoOstrelClient"},
      {kCustomHookFolderName, "customhook"},
      {kAnalyticsFileName, "TarvoOstrelValidatorAnalytics.json"},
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

// A fixed path made of parts reads as the parts joined by one "/", whether
// its folder is a text or a path made the same way.
TEST(FixedPath, JoinsFolderAndNameWithOneSlash) {
  static constexpr char kFolder[] = "/Library";
  static constexpr char kName[] = "Tarvo";
  static constexpr auto kJoined = joinFixedPath(kFolder, kName);
  static constexpr auto kTwice = joinFixedPath(kJoined, kName);
  static_assert(kJoined.view() == "/Library/Tarvo");
  EXPECT_EQ(kJoined.str(), "/Library/Tarvo");
  EXPECT_STREQ(kTwice.c_str(), "/Library/Tarvo/Tarvo");
  EXPECT_EQ(kTwice.view().size(), std::string_view("/Library/Tarvo/Tarvo").size());
}

}  // namespace
}  // namespace validator
