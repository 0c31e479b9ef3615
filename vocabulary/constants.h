// The validator's fixed vocabulary: where the service lives, what it is
// called in launchd, and the status texts the client reads from the
// analytics record. Compile-time constants, so they exist before main runs
// and have no initialisation order.
#pragma once

#include <string_view>

namespace validator {

inline constexpr char kLaunchDaemonsFolder[] = "/Library/LaunchDaemons";
inline constexpr char kServicePlistFileName[] = "com.tarvo.veskservice.plist";
// Beneath the local Application Support folder (platform/foundation's
// localApplicationSupportFolder): <Tarvo>/<TarvoKEMClient>/<VESKService>, and
// the custom hook package in <Tarvo>/<Tarvo Desktop Common>/<TarvoOstrelClient>,
// its program beside the <customhook> folder that holds its plist.
inline constexpr char kTarvoFolderName[] = "Tarvo";
inline constexpr char kKemClientFolderName[] = "TarvoKEMClient";
inline constexpr char kServiceExecutableName[] = "VESKService";
inline constexpr char kDesktopCommonFolderName[] = "Tarvo Desktop Common";
inline constexpr char kOstrelClientFolderName[] = "TarvoOstrelClient";
inline constexpr char kCustomHookFolderName[] = "customhook";
// The record the client reads, in the KemClient folder.
inline constexpr char kAnalyticsFileName[] = "TarvoOstrelValidatorAnalytics.json";
inline constexpr char kServiceLabel[] = "Tarvo_Ostrel_Software_Integrity_Service";
// Only its length is used: that many characters are cut off the argument.
inline constexpr char kValidatorArgumentPrefix[] = "-validator=";
inline constexpr std::size_t kValidatorArgumentPrefixLength =
    std::string_view(kValidatorArgumentPrefix).size();

// Status texts recorded in "currentServiceStatus".
inline constexpr char kStatusVeskAlreadyLoaded[] = "VeskAlreadyLoaded";
inline constexpr char kStatusVeskRestarted[] = "VeskRestarted";
inline constexpr char kStatusVeskRestartFailed[] = "VeskRestartFailed";
inline constexpr char kStatusServiceDoesNotExistOrSigningFailed[] =
    "serviceDoesNotExistOrSigningFailed";
inline constexpr char kStatusPlistInvalid[] = "PlistInvalid";
inline constexpr char kStatusUnableToUnloadPlist[] = "Unable to unload plist for reloading";
inline constexpr char kStatusAbleToLoadPlist[] = "Able to load plist";
inline constexpr char kStatusServiceReplacedAndRestarted[] = "ServiceReplacedAndRestarted";
inline constexpr char kStatusUnableToCreateKemClientFolder[] = "Unable To Create KemClientFolder";
inline constexpr char kStatusUnableToChangePermissions[] = "Unable to change permissions";
inline constexpr char kStatusVeskCopyFailed[] = "VESK copy failed";

}  // namespace validator
