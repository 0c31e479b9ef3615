#include "service/launch_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "service/install_locations.h"
#include "service/run_log_line.h"
#include "service/trusted_folders.h"
#include "vocabulary/constants.h"

// The process's environment, for the commands it starts (PATH included).
extern char** environ;

namespace validator {

namespace {

constexpr int kReadBufferSize = 128;

// PATH set to the system folders while one command runs, the validator's
// own PATH back afterwards (the program is single-threaded).
class SystemSearchPath {
 public:
  SystemSearchPath() {
    if (const char* previous = std::getenv("PATH")) previous_ = previous;
    ::setenv("PATH", kCommandSearchPath, 1);
  }
  ~SystemSearchPath() {
    if (previous_)
      ::setenv("PATH", previous_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  SystemSearchPath(const SystemSearchPath&) = delete;
  SystemSearchPath& operator=(const SystemSearchPath&) = delete;

 private:
  std::optional<std::string> previous_;
};

void sleepFor(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// The first word unchanged, every further one after a single space.
std::string composeCommandLine(std::initializer_list<std::string> words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += " ";
    line += word;
  }
  return line;
}

void logCommandLaunch(const std::string& commandLine) {
  logInfo("Terminal command launched");
  logInfo(commandLine);
}

bool listingIsEmpty(const std::string& commandLine) {
  return captureTerminalCommandOutput(commandLine).empty();
}

// launchd reads the plist by its path: in a folder others may change, what
// it loads (or which job an unload names) would be theirs to choose.
bool plistFolderTrusted() {
  const FolderChainLook folder = lookAtFolderChain(kLaunchDaemonsFolder);
  if (!folder.trusted()) logUntrustedFolder(folder);
  return folder.trusted();
}

}  // namespace

std::string serviceListingCommand() {
  return composeCommandLine({"sudo", "launchctl", "list", "|", "grep", kServiceLabel});
}

std::string plistOwnerCommand() {
  return composeCommandLine({"sudo", "chown", "-R", "root", getServicePlistPath()});
}

std::string loadServiceCommand() {
  return composeCommandLine({"sudo", "launchctl", "load", "-wF", getServicePlistPath()});
}

std::string unloadServiceCommand() {
  return composeCommandLine({"sudo", "launchctl", "unload", "-wF", getServicePlistPath()});
}

std::string userLevelListingCommand() {
  return composeCommandLine({"launchctl", "list", "|", "grep", kServiceLabel});
}

std::string userLevelUnloadCommand() {
  return composeCommandLine({"launchctl", "unload", "-wF", getServicePlistPath()});
}

int runTerminalCommand(const std::string& commandLine) {
  logCommandLaunch(commandLine);
  const SystemSearchPath path;
  return std::system(commandLine.c_str());
}

TerminalOutcome runTerminalCommandKeepingErrors(const std::string& commandLine) {
  logCommandLaunch(commandLine);
  const SystemSearchPath path;
  TerminalOutcome outcome;
  int errors[2];
  if (::pipe(errors) != 0) return outcome;
  // Neither end may reach the command but as its standard error.
  (void)::fcntl(errors[0], F_SETFD, FD_CLOEXEC);
  (void)::fcntl(errors[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  const char* shellArguments[] = {"sh", "-c", commandLine.c_str(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, nullptr,
                                    const_cast<char* const*>(shellArguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errors[1]);
  if (spawned == 0) {
    char buffer[kReadBufferSize];
    for (ssize_t got; (got = ::read(errors[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) {
        outcome.errorText.append(buffer, static_cast<size_t>(got));
      } else if (errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = status;
  }
  ::close(errors[0]);
  return outcome;
}

std::string captureTerminalCommandOutput(const std::string& commandLine) {
  logCommandLaunch(commandLine);
  const SystemSearchPath path;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (pipe == nullptr) {
    logInfo("Unable to open a pipe");
    throw std::runtime_error("popen() failed!");
  }
  std::string output;
  char buffer[kReadBufferSize];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  logInfo("Terminal result recieved");
  logInfo(output);
  ::pclose(pipe);
  return output;
}

bool isServiceUnloaded() { return listingIsEmpty(serviceListingCommand()); }

void setPlistOwnerToRoot() { (void)runTerminalCommand(plistOwnerCommand()); }

RunResult loadService() {
  if (!plistFolderTrusted()) return kResultLoadFailed;
  setPlistOwnerToRoot();
  const int status = runTerminalCommand(loadServiceCommand());
  if (status != 0 || isServiceUnloaded()) return kResultLoadFailed;
  return 0;
}

RunResult unloadService() {
  if (!plistFolderTrusted()) return kResultUnloadFailed;
  const int status = runTerminalCommand(unloadServiceCommand());
  if (status != 0 || !confirmUnlisted(isServiceUnloaded, sleepFor)) return kResultUnloadFailed;
  return 0;
}

std::string kickstartCommand() {
  return composeCommandLine(
      {"sudo", "launchctl", "kickstart", "-k", std::string("system/") + kServiceLabel});
}

bool reportsAnError(std::string_view errorText) {
  while (!errorText.empty()) {
    const size_t end = errorText.find('\n');
    const std::string_view line = errorText.substr(0, end);
    const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (!blank && !line.starts_with("Warning:")) return true;
    if (end == std::string_view::npos) break;
    errorText.remove_prefix(end + 1);
  }
  return false;
}

RunResult kickstartService() {
  const TerminalOutcome outcome = runTerminalCommandKeepingErrors(kickstartCommand());
  if (!outcome.errorText.empty()) logInfo(outcome.errorText);
  if (outcome.status != 0 || reportsAnError(outcome.errorText)) return kResultLoadFailed;
  return 0;
}

bool isUserLevelServiceUnloaded() { return listingIsEmpty(userLevelListingCommand()); }

RunResult unloadUserLevelService() {
  const int status = runTerminalCommand(userLevelUnloadCommand());
  if (status != 0 || !confirmUnlisted(isUserLevelServiceUnloaded, sleepFor)) {
    return kResultUnloadFailed;
  }
  return 0;
}

std::vector<std::chrono::milliseconds> unloadListingWaits() {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds total{0};
  for (auto wait = kFirstUnloadWait; total < kUnloadBound;
       wait = std::min(wait * 2, kLongestUnloadWait)) {
    const auto step = std::min(wait, kUnloadBound - total);
    waits.push_back(step);
    total += step;
  }
  return waits;
}

bool confirmUnlisted(const std::function<bool()>& isUnlisted, const Pause& pause) {
  if (isUnlisted()) return true;
  for (const auto wait : unloadListingWaits()) {
    pause(wait);
    if (isUnlisted()) return true;
  }
  return false;
}

}  // namespace validator
