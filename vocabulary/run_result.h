// The one table of run results. Each value is also the process exit status,
// and the client product reads it; nothing else in the program writes these
// numbers bare.
#pragma once

#include <cstdint>

namespace validator {

using RunResult = std::int32_t;

// The service was found loaded (and, if it was not at first, its files were
// found in order at a second look).
inline constexpr RunResult kResultServiceLoaded = 0;
// Not loaded; everything in order; loading it succeeded.
inline constexpr RunResult kResultServiceRestarted = 1;
// Loading the service failed.
inline constexpr RunResult kResultLoadFailed = 6;
// Program missing or not validly signed, and the hook package failed its check.
inline constexpr RunResult kResultHookPackageUnusable = 11;
// The installed property list could not be replaced.
inline constexpr RunResult kResultPlistCopyFailed = 15;
// Setting the installed property list's permissions failed.
inline constexpr RunResult kResultPermissionChangeFailed = 16;
// Copying the hook package's program or property list into place failed.
inline constexpr RunResult kResultReinstallCopyFailed = 17;
// Unloading the service before a reload failed.
inline constexpr RunResult kResultUnloadFailed = 18;
// Not exactly one argument, or the KemClient folder could not be created.
inline constexpr RunResult kResultUsageOrKemClientFolder = 19;
// Reinstalled from the hook package (and loaded again when it was not loaded).
inline constexpr RunResult kResultReinstalled = 20;
// Property list replaced and the service loaded again.
inline constexpr RunResult kResultPlistReplaced = 21;
// Property list permissions restored and the service loaded again.
inline constexpr RunResult kResultPermissionsRestored = 22;

}  // namespace validator
