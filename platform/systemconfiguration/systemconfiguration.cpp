// Linux implementation of SCDynamicStoreCopyConsoleUser on the console-user
// lookup of platform/sysinfo (the owner of the console device).

#include <SystemConfiguration/SystemConfiguration.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/corefoundation/cf_object.h"
#include "platform/sysinfo/sysinfo.h"

namespace {

// The user's entry in the password database; false when it has none.
bool passwordEntryOf(uid_t uid, std::string& name, gid_t& group) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return false;
  name = found->pw_name;
  group = found->pw_gid;
  return true;
}

}  // namespace

extern "C" CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef, uid_t* uid, gid_t* gid) {
  const std::optional<uid_t> console = platform::sysinfo::consoleUserId();
  if (!console) return nullptr;
  std::string name;
  gid_t group = 0;
  // A console user without an entry still has its number for a name; its
  // group is then unknown and left as the caller had it.
  if (!passwordEntryOf(*console, name, group)) {
    name = std::to_string(*console);
  } else if (gid != nullptr) {
    *gid = group;
  }
  if (uid != nullptr) *uid = *console;
  return platform::corefoundation::createString(std::move(name));
}
