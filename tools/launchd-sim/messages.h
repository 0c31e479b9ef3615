// The message tables of the simulated launchctl: which lines a failed load or
// unload prints on standard error, per macOS generation ("profile").
// Every function here is pure: no file system, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launchd_sim {

// One message table per macOS generation.
enum class Profile {
  kLaunchd1,  // P1: 10.4-10.9
  kXpc,       // P2: 10.10-10.15
  kBigSur,    // P3: 11.x
  kMonterey,  // P4: 12-13
  kCurrent,   // P5: 14 to 26 (the default)
  kMacOS27,   // P6: 27 and later: as P5, and quarantined plists are not loaded
};

// Whether `profile` is `generation` or a later one.
constexpr bool isAtLeast(Profile profile, Profile generation) {
  return static_cast<int>(profile) >= static_cast<int>(generation);
}

// Accepts "P1".."P6" and the names launchd1, xpc, bigsur, monterey,
// current, macos27.
std::optional<Profile> parseProfile(std::string_view text);
// "P1".."P6".
std::string_view profileId(Profile profile);

enum class Subcommand { kLoad, kUnload };

// Why one path of a load or unload failed. The ids of parseFailureId are the
// names the fault knobs use.
enum class Failure {
  kMissingFile,     // "missing-file"
  kBadOwnership,    // "ownership": wrong owner
  kBadPermissions,  // "permissions": group or world may write
  kInvalidPlist,    // "invalid-plist"
  kNoLabel,         // "no-label"
  kNoProgram,       // "no-program"
  kAlreadyLoaded,   // "already-loaded"
  kNotLoaded,       // "not-loaded"
  kInputOutput,     // "eio": the generic failure of the newer generations
};
std::optional<Failure> parseFailureId(std::string_view id);

struct MessageContext {
  Profile profile = Profile::kCurrent;
  Subcommand subcommand = Subcommand::kLoad;
  bool asRoot = true;
  // P5 prints the P4 lines instead of the generic input/output error.
  bool specificErrorsInCurrent = false;
};

// The stderr lines (without line breaks) for one failed path. `path` is the
// path as launchctl shows it (symlinks resolved where the file exists);
// `label` is the job's label where it is known (P1 names jobs by label).
std::vector<std::string> failureLines(const MessageContext& context, Failure failure,
                                      std::string_view path, std::string_view label);

// The "Warning: Expecting a ... path" pair that P4 and P5 print before any
// other line when a root caller names a LaunchAgents path or another caller
// a LaunchDaemons path. Empty when no warning applies.
std::vector<std::string> warningLines(const MessageContext& context, std::string_view path);

// P1's closing line when no path gave a job: "nothing found to load"/"unload".
std::string nothingFoundLine(Subcommand subcommand);

}  // namespace launchd_sim
