// The end of a run's root part: giving up root and cleaning up a user-level
// copy of the service.
#pragma once

namespace validator {

// Its destruction gives up root for good (setuid(1)) and unloads a
// user-level copy of the service when one is listed. Nothing escapes it.
class UserLevelServiceGuard {
 public:
  UserLevelServiceGuard() = default;
  ~UserLevelServiceGuard();
  UserLevelServiceGuard(const UserLevelServiceGuard&) = delete;
  UserLevelServiceGuard& operator=(const UserLevelServiceGuard&) = delete;
};

}  // namespace validator
