// The seam behind sysinfo.h. The process uses RealSystemServices unless a
// test installs its own with ScopedSystemServices; the product never does.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::sysinfo {

// The path macOS keeps its version in.
inline constexpr const char* kSystemVersionPlistPath =
    "/System/Library/CoreServices/SystemVersion.plist";

class SystemServices {
 public:
  virtual ~SystemServices() = default;
  virtual std::optional<std::string> homeFolderOfEffectiveUser() const = 0;
  virtual std::optional<uid_t> consoleUserId() const = 0;
  virtual uid_t effectiveUserId() const = 0;
  virtual bool setEffectiveUserId(uid_t uid) const = 0;
  // The property list that holds "ProductVersion".
  virtual std::string systemVersionPlistPath() const = 0;
};

// The machine's own answers: the password database entry of the effective
// uid, the owner of "/dev/console" (uid 0 counts as nobody), seteuid, and
// kSystemVersionPlistPath.
class RealSystemServices : public SystemServices {
 public:
  std::optional<std::string> homeFolderOfEffectiveUser() const override;
  std::optional<uid_t> consoleUserId() const override;
  uid_t effectiveUserId() const override;
  bool setEffectiveUserId(uid_t uid) const override;
  std::string systemVersionPlistPath() const override;
};

// The services in use. Never null.
const SystemServices& currentSystemServices();

// Installs `services` (owned by the caller, which keeps it alive) for the
// lifetime of this object, then puts the previous ones back. For tests only;
// not to be nested across threads.
class ScopedSystemServices {
 public:
  explicit ScopedSystemServices(const SystemServices& services);
  ~ScopedSystemServices();
  ScopedSystemServices(const ScopedSystemServices&) = delete;
  ScopedSystemServices& operator=(const ScopedSystemServices&) = delete;

 private:
  const SystemServices* previous_;
};

// What the password database holds of one user: name, primary group and
// home folder (empty when it names none).
struct PasswordEntry {
  std::string name;
  gid_t group = 0;
  std::string home;
};
// The entry of `uid`; no result when the database has none for it.
std::optional<PasswordEntry> passwordEntryOf(uid_t uid);

// The console user in the convention of the platform: the owner of the
// console device, where uid 0 means nobody is logged in.
std::optional<uid_t> consoleUserFromOwner(uid_t ownerOfConsole);

// One component of "ProductVersion" in the property list at `plistPath`
// ("10.15.7": 10, 15, 7; a missing patch component reads as 0). No result
// when the file, the key or a number is missing.
std::optional<int> readSystemVersionComponent(const std::string& plistPath, int index);

}  // namespace platform::sysinfo
