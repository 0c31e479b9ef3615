// The simulated launchctl: `list`, `list <label>`, `load` and `unload` in
// their legacy forms with -w and -F, and `kickstart [-kp]`, answered from the job tables in the
// state folder as the chosen profile's launchctl would answer. It never runs
// a job's program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/launchd-sim/messages.h"

namespace launchd_sim {

struct CallerContext {
  uid_t euid = 0;  // the only identity launchctl looks at
  std::filesystem::path stateDir;
  // Replaces the knobs file's profile (for direct calls; sudo drops it).
  std::optional<Profile> profileOverride;
  // The folder whose daemons Background Task Management watches.
  std::filesystem::path launchDaemonsDir = "/Library/LaunchDaemons";
};

struct Outcome {
  std::string stdoutText;
  std::string stderrText;
  int exitStatus = 0;
};

// Exit statuses of the simulator's own failures (not launchctl's).
inline constexpr int kExitNotPermitted = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitStateUnreadable = 70;
inline constexpr int kExitNoDomain = 112;
inline constexpr int kExitNoSuchService = 113;

// Runs one invocation (`argv[0]` is the program name), changing the caller's
// domain table and appending one journal line. A state that cannot be read
// or written gives kExitStateUnreadable and "launchd-sim: state unreadable".
Outcome runLaunchctl(const std::vector<std::string>& argv, const CallerContext& caller);

}  // namespace launchd_sim
