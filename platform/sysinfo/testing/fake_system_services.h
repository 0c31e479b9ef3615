// Test doubles for the system facts: a console user whose home folder is a
// fresh temporary folder of the test, without running as another user and
// without touching the machine's real home folder.
#pragma once

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sysinfo/system_services.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform::sysinfo::testing {

// Answers whatever the test sets. Every effective-uid change is recorded,
// and the home folder follows the effective uid through `homeByUid` when the
// uid is listed there.
class FakeSystemServices : public SystemServices {
 public:
  std::optional<std::string> home;
  std::vector<std::pair<uid_t, std::string>> homeByUid;
  std::optional<uid_t> console;
  mutable uid_t euid = ::geteuid();
  // Changes to these uids are refused.
  std::set<uid_t> refusedUids;
  mutable std::vector<uid_t> uidChanges;
  std::string plistPath = "/nonexistent/SystemVersion.plist";

  std::optional<std::string> homeFolderOfEffectiveUser() const override {
    for (const auto& [uid, folder] : homeByUid) {
      if (uid == euid) return folder;
    }
    return home;
  }
  std::optional<uid_t> consoleUserId() const override { return console; }
  uid_t effectiveUserId() const override { return euid; }
  bool setEffectiveUserId(uid_t uid) const override {
    if (refusedUids.count(uid) != 0) return false;
    uidChanges.push_back(uid);
    euid = uid;
    return true;
  }
  std::string systemVersionPlistPath() const override { return plistPath; }
};

// A temporary folder that plays the console user's home for the lifetime of
// the object (nobody at the console, so no identity switch), removed with its
// contents at the end. `services()` may be adjusted further by the test.
class ScopedConsoleHome {
 public:
  ScopedConsoleHome() : installed_(fake_) { fake_.home = home_.path(); }
  ScopedConsoleHome(const ScopedConsoleHome&) = delete;
  ScopedConsoleHome& operator=(const ScopedConsoleHome&) = delete;

  // Empty when no temporary folder could be made.
  const std::string& path() const { return home_.path(); }
  // "<home>/Library/Logs", the default log folder.
  std::string logsFolder() const { return home_.file("Library/Logs"); }
  FakeSystemServices& services() { return fake_; }

 private:
  validator::testing::ScratchFolder home_;
  FakeSystemServices fake_;
  ScopedSystemServices installed_;
};

}  // namespace platform::sysinfo::testing
