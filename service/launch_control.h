// The shell commands that drive launchd and fix the plist's owner. Every
// word of every command line is a constant: no outside text reaches a shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/run_result.h"

namespace validator {

// The PATH every command runs with, whatever PATH the validator was given:
// the system's own folders only, so that sudo, launchctl, grep and chown are
// the system's and nobody else's.
inline constexpr char kCommandSearchPath[] = "/usr/bin:/bin:/usr/sbin:/sbin";

// Logs "Terminal command launched" and the line, runs it with system() and
// returns the status as system() gives it.
int runTerminalCommand(const std::string& commandLine);
// What a command left for its caller to judge: its status as system()
// gives it, and what it printed on standard error.
struct TerminalOutcome {
  int status = -1;
  std::string errorText;
};
// Logs the same two lines and runs the line as system() would, standard
// output going where the validator's goes; standard error is kept for the
// caller. A command that cannot be started gives status -1.
TerminalOutcome runTerminalCommandKeepingErrors(const std::string& commandLine);
// Logs the same two lines, then returns what the command printed on
// standard output. Throws std::runtime_error("popen() failed!") when the
// pipe cannot be opened: the one exception of the program.
std::string captureTerminalCommandOutput(const std::string& commandLine);

// The command lines the operations below run, for a caller that reports
// them without running them.
std::string serviceListingCommand();
std::string plistOwnerCommand();
std::string loadServiceCommand();
std::string unloadServiceCommand();
std::string userLevelListingCommand();
std::string userLevelUnloadCommand();

// True when root's launchd job list does not mention the service.
bool isServiceUnloaded();
void setPlistOwnerToRoot();
// launchctl load and unload exit 0 even when they refuse, so each of the
// three below believes a zero status only when a following listing agrees
// (that listing can throw the pipe error too). A non-zero status fails at
// once. Load and unload fail at once, running no command, when the plist's
// folder is one that others may change (secureFolderChain).
// Owner fix (its outcome ignored), load: 0 once listed, or
// kResultLoadFailed (6).
RunResult loadService();
// 0 once no longer listed, or kResultUnloadFailed (18). launchd tears a job
// down after the unload command has returned, so the listing is asked
// again, with pauses, for as long as launchd may take (unloadListingWaits).
RunResult unloadService();
// "sudo launchctl kickstart -k system/<label>": kills the job's running
// process, if any, and starts it from the program file there now.
std::string kickstartCommand();
// Runs kickstartCommand(): 0, or kResultLoadFailed (6) when it exits
// non-zero or prints an error on standard error (launchctl has printed
// errors with status 0); a "Warning:" line is no error.
RunResult kickstartService();
// Whether a command's standard error holds an error line: any line but a
// blank one or a "Warning:" one.
bool reportsAnError(std::string_view errorText);
// The same two, without sudo, for the user-level copy of the job.
bool isUserLevelServiceUnloaded();
RunResult unloadUserLevelService();

// How long an unload is given to show in launchd's list. launchd stops a job
// with SIGTERM and, when it has not exited after the job's exit time-out (20
// seconds unless the plist sets ExitTimeOut, which ours does not), with
// SIGKILL; the job leaves the list once it is gone. The bound is that
// time-out and one second more for launchd to reap the killed job.
inline constexpr std::chrono::milliseconds kUnloadBound{20000 + 1000};
// The pauses between the confirming listings grow from the first, doubling,
// to the longest.
inline constexpr std::chrono::milliseconds kFirstUnloadWait{250};
inline constexpr std::chrono::milliseconds kLongestUnloadWait{2000};

// The pauses between the confirming listings after an unload: from
// kFirstUnloadWait, doubling up to kLongestUnloadWait, adding up to
// kUnloadBound.
std::vector<std::chrono::milliseconds> unloadListingWaits();
using Pause = std::function<void(std::chrono::milliseconds)>;
// Asks isUnlisted at once and again after each of the waits until it
// answers true; false when it never did. `pause` waits (a test's may not).
bool confirmUnlisted(const std::function<bool()>& isUnlisted, const Pause& pause);

}  // namespace validator
