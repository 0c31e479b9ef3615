#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>

#include "platform/sysinfo/system_services.h"

namespace platform::sysinfo {

std::optional<std::string> homeFolderOfEffectiveUser() {
  return currentSystemServices().homeFolderOfEffectiveUser();
}

std::optional<uid_t> consoleUserId() { return currentSystemServices().consoleUserId(); }

uid_t effectiveUserId() { return currentSystemServices().effectiveUserId(); }

bool setEffectiveUserId(uid_t uid) { return currentSystemServices().setEffectiveUserId(uid); }

std::optional<int> systemVersionComponent(VersionComponent component) {
  return readSystemVersionComponent(currentSystemServices().systemVersionPlistPath(),
                                    static_cast<int>(component));
}

}  // namespace platform::sysinfo
