// The service's fixed places as whole paths, made at compile time from the
// names in vocabulary/constants.h under the local Application Support folder
// and /Library/LaunchDaemons. The path getters (install_locations.h), the
// tests, the demo and the benchmarks read them here (scripts through
// `validator-settings`), so no path is composed or spelled twice.
#pragma once

#include "platform/foundation/file_manager.h"
#include "vocabulary/constants.h"
#include "vocabulary/fixed_path.h"

namespace validator {

inline constexpr auto kTarvoSupportFolderPath =
    joinFixedPath(platform::foundation::kLocalApplicationSupportFolder, kTarvoFolderName);
inline constexpr auto kKemClientFolderPath =
    joinFixedPath(kTarvoSupportFolderPath, kKemClientFolderName);
inline constexpr auto kServiceExecutablePath =
    joinFixedPath(kKemClientFolderPath, kServiceExecutableName);
inline constexpr auto kServicePlistPath = joinFixedPath(kLaunchDaemonsFolder, kServicePlistFileName);
inline constexpr auto kAnalyticsFilePath = joinFixedPath(kKemClientFolderPath, kAnalyticsFileName);
// The custom hook package: its program beside the customhook folder, which
// holds its plist.
inline constexpr auto kOstrelClientFolderPath = joinFixedPath(
    joinFixedPath(kTarvoSupportFolderPath, kDesktopCommonFolderName), kOstrelClientFolderName);
inline constexpr auto kCustomHookFolderPath =
    joinFixedPath(kOstrelClientFolderPath, kCustomHookFolderName);
inline constexpr auto kCustomHookPlistPath =
    joinFixedPath(kCustomHookFolderPath, kServicePlistFileName);
inline constexpr auto kCustomHookServicePath =
    joinFixedPath(kOstrelClientFolderPath, kServiceExecutableName);

}  // namespace validator
