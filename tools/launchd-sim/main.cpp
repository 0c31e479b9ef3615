// launchctl: the launchd simulator's command-line front.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/launchd-sim/launchctl.h"
#include "tools/launchd-sim/state_files.h"

namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  launchd_sim::CallerContext caller;
  caller.euid = geteuid();
  const char* stateDir = std::getenv("LAUNCHD_SIM_STATE_DIR");
  caller.stateDir = stateDir != nullptr && *stateDir != '\0'
                        ? std::string(stateDir)
                        : std::string(launchd_sim::kDefaultStateDir);
  if (const char* profile = std::getenv("LAUNCHD_SIM_PROFILE")) {
    caller.profileOverride = launchd_sim::parseProfile(profile);
    // Like a bad knob: never fall back to the default table unnoticed.
    if (!caller.profileOverride) {
      writeAll(STDERR_FILENO,
               "launchd-sim: bad LAUNCHD_SIM_PROFILE: " + std::string(profile) + "\n");
      return launchd_sim::kExitStateUnreadable;
    }
  }
  const std::vector<std::string> args(argv, argv + argc);
  const launchd_sim::Outcome outcome = launchd_sim::runLaunchctl(args, caller);
  writeAll(STDOUT_FILENO, outcome.stdoutText);
  writeAll(STDERR_FILENO, outcome.stderrText);
  return outcome.exitStatus;
}
