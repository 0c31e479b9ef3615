// The simulator's one-shot forced answers: parsed, taken and acted on here,
// for every subcommand's handler.
#pragma once

// The faults file holds lines
//   "<domain> <subcommand> <action>[,<count>]"
// e.g. "system load ownership", "user/1 unload exit:1", "system list empty,2".
// Each call takes, before it locks its domain's table, the first line for
// its domain and subcommand; a line with a count serves that many calls,
// one without serves one.
//
// Actions, by subcommand:
//   load, unload   a failure id (messages.h: "ownership", "eio", ...): that
//                  profile's lines for the first path, nothing changed
//   kickstart      "stderr-error:<text>:<exit>": that line on stderr, that
//                  exit status, nothing changed
//   load, unload, kickstart
//                  "exit:<n>": nothing printed, exit n, nothing changed
//   load, unload, kickstart, list
//                  "pause:<name>": before anything else (no lock held),
//                  the state folder gets "<name>.paused" holding this
//                  call's pid; the call waits until that file is removed
//                  and then goes on as it would have
//   list           a list mode (knobs.h: "empty", "slow:2", ...) for this
//                  call; "rewrite:<target>|<source>": the source file's
//                  bytes written into the target file (the same file,
//                  truncated) before the list answers as usual
//   process        (taken by every call, before launchd's own work)
//                  "exit:<label>:<status>": the job's running process
//                  exits with that status (negative: killed by that signal)
// An action the subcommand does not know fails the call that takes it with
// exit 70 and "launchd-sim: bad fault action: <action>", as a bad knob does.

#include <optional>
#include <string>
#include <string_view>

#include "tools/launchd-sim/knobs.h"
#include "tools/launchd-sim/messages.h"

namespace launchd_sim {

struct Session;

// Takes the first action for `domain` and `subcommand` out of `faultsText`
// (decrementing or dropping its line). nullopt, and the text unchanged, when
// no line matches.
std::optional<std::string> takeFault(std::string& faultsText, std::string_view domain,
                                     std::string_view subcommand);

struct ForcedAnswer {
  enum class Kind { kExit, kFailure, kStderr, kPause, kListMode, kRewrite, kProcessExit };
  Kind kind = Kind::kExit;
  std::string action;         // as written in the faults file
  int exitStatus = 0;         // kExit, kStderr, kProcessExit
  Failure failure{};          // kFailure
  ListMode listMode;          // kListMode
  std::string text;           // kStderr's line, kPause's name, kProcessExit's label
  std::string rewriteTarget;  // kRewrite
  std::string rewriteSource;
};
// One action as `subcommand` takes it; nullopt when that subcommand has no
// such action.
std::optional<ForcedAnswer> parseForcedAnswer(std::string_view subcommand, std::string_view action);

// Takes this call's forced answer into `session.forced` and waits out a
// pause; lets the process faults act on the table. False when a mistyped
// action failed the call.
bool takeForcedAnswer(Session& session, std::string_view subcommand);
// The "process" faults, acted on the locked table.
bool exitProcessesFromFaults(Session& session);

// A load's or unload's forced answer for its first path (`shownPath`, the
// job's `label` where known): true when there was one and it answered the
// path in place of its own processing.
bool answerPathFromFaults(Session& session, Subcommand subcommand, std::string_view shownPath,
                          std::string_view label);
// A kickstart's: true when there was one and it answered the call.
bool answerKickstartFromFaults(Session& session);
// The mode this list answers in: `mode`, or the forced answer's, once a
// forced rewrite is done. nullopt when the call already failed (a rewrite
// that could not be done).
std::optional<ListMode> listModeFromFaults(Session& session, const ListMode& mode);

}  // namespace launchd_sim
