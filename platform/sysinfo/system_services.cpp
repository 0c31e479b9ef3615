#include "platform/sysinfo/system_services.h"

#include "platform/sysinfo/product_version.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace platform::sysinfo {
namespace {

constexpr const char* kConsoleDevice = "/dev/console";

const RealSystemServices kRealServices;
std::atomic<const SystemServices*> installedServices{&kRealServices};

// "10.15.7" as its numeric components; no result unless every component is
// a plain decimal number.
std::optional<std::vector<int>> splitVersion(const std::string& version) {
  std::vector<int> components;
  const char* cursor = version.data();
  const char* end = version.data() + version.size();
  while (true) {
    int value = 0;
    const auto [next, error] = std::from_chars(cursor, end, value);
    if (error != std::errc() || next == cursor || value < 0) return std::nullopt;
    components.push_back(value);
    if (next == end) return components;
    if (*next != '.') return std::nullopt;
    cursor = next + 1;
  }
}

}  // namespace

std::optional<PasswordEntry> passwordEntryOf(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
  return PasswordEntry{found->pw_name, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

std::optional<std::string> RealSystemServices::homeFolderOfEffectiveUser() const {
  const std::optional<PasswordEntry> entry = passwordEntryOf(::geteuid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

std::optional<uid_t> RealSystemServices::consoleUserId() const {
  struct stat info {};
  if (::stat(kConsoleDevice, &info) != 0) return std::nullopt;
  return consoleUserFromOwner(info.st_uid);
}

uid_t RealSystemServices::effectiveUserId() const { return ::geteuid(); }

bool RealSystemServices::setEffectiveUserId(uid_t uid) const { return ::seteuid(uid) == 0; }

std::string RealSystemServices::systemVersionPlistPath() const { return kSystemVersionPlistPath; }

const SystemServices& currentSystemServices() { return *installedServices.load(); }

ScopedSystemServices::ScopedSystemServices(const SystemServices& services)
    : previous_(installedServices.exchange(&services)) {}

ScopedSystemServices::~ScopedSystemServices() { installedServices.store(previous_); }

std::optional<uid_t> consoleUserFromOwner(uid_t ownerOfConsole) {
  if (ownerOfConsole == 0) return std::nullopt;
  return ownerOfConsole;
}

std::optional<int> readSystemVersionComponent(const std::string& plistPath, int index) {
  if (index < 0) return std::nullopt;
  const std::optional<std::string> version = productVersionText(plistPath);
  if (!version) return std::nullopt;
  const std::optional<std::vector<int>> components = splitVersion(*version);
  if (!components) return std::nullopt;
  if (static_cast<std::size_t>(index) >= components->size()) return 0;
  return (*components)[static_cast<std::size_t>(index)];
}

}  // namespace platform::sysinfo
