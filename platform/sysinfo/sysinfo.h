// The system facts the logging library asks for: whose home folder, who sits
// at the console, which macOS version, which kernel thread. Each answer comes
// from the process-wide SystemServices (system_services.h), so tests can
// supply their own without running as another user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::sysinfo {

// The home folder of the process's effective user. No result when the user
// has no entry or no home folder in the password database.
std::optional<std::string> homeFolderOfEffectiveUser();

// The user id of the user logged in at the console; no result when nobody is.
std::optional<uid_t> consoleUserId();

// The process's effective user id.
uid_t effectiveUserId();

// Makes `uid` the effective user id. False when the system refuses.
bool setEffectiveUserId(uid_t uid);

enum class VersionComponent { kMajor, kMinor, kPatch };

// One component of the operating system's version. No result when the
// version is unknown (no version file, as on a plain Linux machine).
std::optional<int> systemVersionComponent(VersionComponent component);

// The kernel's id of the calling thread: the same for all calls of one
// thread, different between live threads.
long currentThreadId();

}  // namespace platform::sysinfo
