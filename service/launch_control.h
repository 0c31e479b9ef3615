// The shell commands that drive launchd and fix the plist's owner. Every
// word of every command line is a constant: no outside text reaches a shell.
#pragma once

#include <string>

#include "vocabulary/run_result.h"

namespace validator {

// Logs "Terminal command launched" and the line, runs it with system() and
// returns the status as system() gives it.
int runTerminalCommand(const std::string& commandLine);
// Logs the same two lines, then returns what the command printed on
// standard output. Throws std::runtime_error("popen() failed!") when the
// pipe cannot be opened: the one exception of the program.
std::string captureTerminalCommandOutput(const std::string& commandLine);

// True when root's launchd job list does not mention the service.
bool isServiceUnloaded();
void setPlistOwnerToRoot();
// launchctl load and unload exit 0 even when they refuse, so each of the
// three below believes a zero status only when a following listing agrees
// (that listing can throw the pipe error too). A non-zero status fails at
// once.
// Owner fix (its outcome ignored), load: 0 once listed, or
// kResultLoadFailed (6).
RunResult loadService();
// 0 once no longer listed, or kResultUnloadFailed (18).
RunResult unloadService();
// The same two, without sudo, for the user-level copy of the job.
bool isUserLevelServiceUnloaded();
RunResult unloadUserLevelService();

}  // namespace validator
