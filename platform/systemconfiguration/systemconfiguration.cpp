// Linux implementation of SCDynamicStoreCopyConsoleUser on the console-user
// lookup of platform/sysinfo (the owner of the console device).

#include <SystemConfiguration/SystemConfiguration.h>

#include <optional>
#include <string>

#include "platform/corefoundation/cf_object.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/sysinfo/system_services.h"

extern "C" CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef, uid_t* uid, gid_t* gid) {
  const std::optional<uid_t> console = platform::sysinfo::consoleUserId();
  if (!console) return nullptr;
  // A console user without an entry still has its number for a name; its
  // group is then unknown and left as the caller had it.
  const std::optional<platform::sysinfo::PasswordEntry> entry =
      platform::sysinfo::passwordEntryOf(*console);
  std::string name = entry ? entry->name : std::to_string(*console);
  if (entry && gid != nullptr) *gid = entry->group;
  if (uid != nullptr) *uid = *console;
  return platform::corefoundation::createString(std::move(name));
}
