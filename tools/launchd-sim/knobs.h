// The simulator's knobs.
#pragma once

// The simulator's knobs: a text file of `key=value` lines read on every call,
// because Debian's sudo resets the environment and nothing else would reach a
// launchctl started through it. Lines starting with '#' and blank lines are
// ignored; keys marked "repeatable" may appear on several lines.
//
//   profile=P5                         message table (P1..P6, or its name)
//   exit_override.<load|unload|list>=N exit status replacing the profile's
//   list_mode.<domain>=<mode>          every list in that domain (see ListMode)
//   job_state.<label>=running|exit:N|signal:N   how the job's row shows
//   seed_jobs.<domain>=N               N background jobs when the domain is new
//   seed_job.<domain>=<label>[;pid=N][;status=N][;path=P][;program=P]
//                                      a job already loaded (repeatable)
//   seed_near_miss.<domain>=<label>    a not-running job, e.g. a label that
//                                      grep matches by accident (repeatable)
//   preset_disabled.<domain>=<label>:true|false  a stored override (repeatable)
//   start_lag=N                        a started job's pid shows "-" for N lists
//   unload_lag=N                       an unloaded job stays (listed, and
//                                      "already loaded") for N more lists
//   unload_checks_perms=on|off         unload refuses bad owner/mode (on)
//   kill_rewritten_programs=on|off     a program file rewritten in place while
//                                      a job ran from it is killed (signal 9)
//                                      at every launch until the path names
//                                      a new file (on)
//   p5_specific_errors=on|off          P5 and P6 print P4's specific lines (off)
//   quarantined_programs=on|off        a job whose program carries the
//                                      quarantine is never started: listed
//                                      as "-" and 78 (on from P2)
//   refuse_quarantined_plists=on|off   a load of a plist that carries the
//                                      quarantine fails (on in P6)
//   unload_refuses_quarantined_plists=on|off  so does an unload (off)
//   respawn_kept_alive=on|off          a KeepAlive job that could not be
//                                      started (78) is tried again at every
//                                      call (on)
//   btm_disposition.<label>=enabled|disabled  Background Task Management:
//                                      a label the user switched off is not
//                                      loaded (enabled)
//   btm_notify=on|off                  journal "btm notify <path>" for each
//                                      LaunchDaemons file, or program it
//                                      names, new or changed since the last
//                                      call as root (on from P4)
//   nonroot_domain=user|none           none: non-root callers have no domain
//   extra_stderr=<text>                a harmless first line on stderr
//   hang=<seconds>|forever             launchd not answering
//   state_corrupt=on                   fail as if the state were unreadable
//
// <domain> is "system" or "user/<uid>". Seeds are applied once, when the
// simulator first creates that domain's table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/launchd-sim/messages.h"

namespace launchd_sim {

// What a `list` prints instead of the table (or as well as it).
struct ListMode {
  enum class Kind {
    kNormal,
    kHeaderOnly,     // "header-only"
    kEmpty,          // "empty": no output at all
    kGarbage,        // "garbage": bytes without tabs
    kTruncated,      // "truncated": the normal text cut inside its last line
    kDuplicateRows,  // "dup-rows"
    kStderrError,    // "stderr-error:<text>:<exit>"
    kSlow,           // "slow:<seconds>": normal, after a pause
  };
  Kind kind = Kind::kNormal;
  std::string errorText;
  int exitStatus = 0;
  int seconds = 0;
};
std::optional<ListMode> parseListMode(std::string_view text);

// How a loaded job's row looks, whatever happened at load.
struct JobState {
  enum class Kind { kRunning, kExited, kSignalled };
  Kind kind = Kind::kRunning;
  int value = 0;
};
std::optional<JobState> parseJobState(std::string_view text);

struct SeedJob {
  std::string label;
  std::optional<int64_t> pid;
  int64_t status = 0;
  std::string plistPath;
  std::string program;
};
std::optional<SeedJob> parseSeedJob(std::string_view text);

struct Knobs {
  Profile profile = Profile::kCurrent;
  std::map<std::string, int, std::less<>> exitOverride;
  std::map<std::string, ListMode, std::less<>> listMode;
  std::map<std::string, JobState, std::less<>> jobState;
  std::map<std::string, int, std::less<>> seedBackgroundJobs;
  std::map<std::string, std::vector<SeedJob>, std::less<>> seedJobs;
  std::map<std::string, std::map<std::string, bool>, std::less<>> presetDisabled;
  int startLagLists = 0;
  int unloadLagLists = 0;
  bool unloadChecksPermissions = true;
  bool killRewrittenPrograms = true;
  bool p5SpecificErrors = false;
  // Unset: the profile decides (see the functions below).
  std::optional<bool> quarantinedPrograms;
  std::optional<bool> refuseQuarantinedPlists;
  bool unloadRefusesQuarantinedPlists = false;
  bool respawnKeptAlive = true;
  std::map<std::string, bool, std::less<>> btmDisabled;  // label -> switched off
  std::optional<bool> btmNotify;
  bool nonrootHasDomain = true;
  std::string extraStderr;
  // Seconds to stall before answering; negative means for ever.
  int hangSeconds = 0;
  bool stateCorrupt = false;
};

// The quarantine and Background Task Management knobs as they apply: the
// knob where it is set, else the default of the profile.
bool refusesQuarantinedPrograms(const Knobs& knobs);
bool refusesQuarantinedPlists(const Knobs& knobs);
bool notifiesBackgroundItems(const Knobs& knobs);

// Parses the knobs file. An unknown key or a bad value is an error (a typo
// must not silently leave a test running against the defaults): returns
// nullopt and sets `error` to the offending line.
std::optional<Knobs> parseKnobs(std::string_view text, std::string* error);

}  // namespace launchd_sim
