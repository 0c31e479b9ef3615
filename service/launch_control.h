// The shell commands that drive launchd and fix the plist's owner. Every
// word of every command line is a constant: no outside text reaches a shell.
#pragma once

#include <string>

#include "validator/run_result.h"

namespace validator {

// "/Library/LaunchDaemons/com.tarvo.veskservice.plist"
std::string getServicePlistPath();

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
// 0, or kResultLoadFailed (6).
RunResult loadService();
// 0, or kResultUnloadFailed (18).
RunResult unloadService();
bool isUserLevelServiceUnloaded();
// 0, or kResultUnloadFailed (18).
RunResult unloadUserLevelService();

}  // namespace validator
