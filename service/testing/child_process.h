// For tests that must change what a process may do (its user, its
// descriptors): the change happens in a forked child, never in the test
// process itself.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace validator::testing {

// Runs `body` in a forked child and returns its exit status, or -1 when the
// child did not exit normally.
inline int exitStatusInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Becomes the unprivileged user 65534 (group too); false when refused.
inline bool becomeUnprivilegedUser() {
  if (::geteuid() != 0) return true;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Forbids this process to start any further process once it runs as a user
// other than root (root is exempt from the limit): popen() then fails.
inline bool forbidNewProcesses() {
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace validator::testing
