#include "service/launch_control.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

#include "service/install_locations.h"
#include "service/run_log_line.h"
#include "vocabulary/constants.h"

namespace validator {

namespace {

constexpr int kReadBufferSize = 128;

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

std::string rootListingCommand() {
  return composeCommandLine({"sudo", "launchctl", "list", "|", "grep", kServiceLabel});
}

std::string userLevelListingCommand() {
  return composeCommandLine({"launchctl", "list", "|", "grep", kServiceLabel});
}

}  // namespace

int runTerminalCommand(const std::string& commandLine) {
  logCommandLaunch(commandLine);
  return std::system(commandLine.c_str());
}

std::string captureTerminalCommandOutput(const std::string& commandLine) {
  logCommandLaunch(commandLine);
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

bool isServiceUnloaded() { return listingIsEmpty(rootListingCommand()); }

void setPlistOwnerToRoot() {
  (void)runTerminalCommand(
      composeCommandLine({"sudo", "chown", "-R", "root", getServicePlistPath()}));
}

RunResult loadService() {
  setPlistOwnerToRoot();
  const int status = runTerminalCommand(
      composeCommandLine({"sudo", "launchctl", "load", "-wF", getServicePlistPath()}));
  if (status != 0 || isServiceUnloaded()) return kResultLoadFailed;
  return 0;
}

RunResult unloadService() {
  const int status = runTerminalCommand(
      composeCommandLine({"sudo", "launchctl", "unload", "-wF", getServicePlistPath()}));
  if (status != 0 || !isServiceUnloaded()) return kResultUnloadFailed;
  return 0;
}

bool isUserLevelServiceUnloaded() { return listingIsEmpty(userLevelListingCommand()); }

RunResult unloadUserLevelService() {
  const int status =
      runTerminalCommand(composeCommandLine({"launchctl", "unload", "-wF", getServicePlistPath()}));
  if (status != 0 || !isUserLevelServiceUnloaded()) return kResultUnloadFailed;
  return 0;
}

}  // namespace validator
