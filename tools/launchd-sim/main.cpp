// launchctl: the launchd simulator's command-line front.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/launchd-sim/launchctl.h"
#include "tools/launchd-sim/state_files.h"
#include "validator_version.h"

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
  // The simulator's own conventions; launchctl itself has no such options,
  // and no caller of launchctl passes them.
  if (argc == 2 && std::string(argv[1]) == "--help") {
    writeAll(STDOUT_FILENO,
             "usage: launchctl <list|load|unload> ...\n"
             "The launchd simulator: answers as launchctl does, from the state in\n"
             "LAUNCHD_SIM_STATE_DIR (default " +
                 std::string(launchd_sim::kDefaultStateDir) +
                 "); see tools/launchd-sim/README.md.\n"
                 "  --help     show this text\n"
                 "  --version  show the version\n");
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    writeAll(STDOUT_FILENO,
             std::string("launchctl ") + validator::kProjectVersion + " (launchd simulator)\n");
    return 0;
  }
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
