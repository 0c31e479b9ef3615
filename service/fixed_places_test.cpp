#include "service/fixed_places.h"

#include <gtest/gtest.h>

#include <string_view>

namespace validator {
namespace {

// The client installs the service and the hook package at these places and
// launchd reads the plist at its own; a change here is a decision.
TEST(FixedPlaces, AreWhereTheClientAndLaunchdPutTheService) {
  const struct {
    std::string_view actual, expected;
  } cases[] = {
      {kTarvoSupportFolderPath.view(), "/Library/Application Support/Tarvo"},
      {kKemClientFolderPath.view(), "/Library/Application Support/Tarvo/TarvoKEMClient"},
      {kServiceExecutablePath.view(),
       "/Library/Application Support/Tarvo/TarvoKEMClient/VESKService"},
      {kServicePlistPath.view(), "/Library/LaunchDaemons/com.tarvo.veskservice.plist"},
      {kAnalyticsFilePath.view(),
       "/Library/Application Support/Tarvo/TarvoKEMClient/TarvoOstrelValidatorAnalytics.json"},
      {kOstrelClientFolderPath.view(),
       "/Library/Application Support/Tarvo/Tarvo Desktop Common/TarvoOstrelClient"},
      {kCustomHookFolderPath.view(),
       "/Library/Application Support/Tarvo/Tarvo Desktop Common/TarvoOstrelClient/customhook"},
      {kCustomHookPlistPath.view(),
       "/Library/Application Support/Tarvo/Tarvo Desktop Common/TarvoOstrelClient/customhook/"
       "com.tarvo.veskservice.plist"},
      {kCustomHookServicePath.view(),
       "/Library/Application Support/Tarvo/Tarvo Desktop Common/TarvoOstrelClient/VESKService"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace validator
