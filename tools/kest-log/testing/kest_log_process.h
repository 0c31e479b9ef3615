// Runs the kest-log executable for tests, inside a bubblewrap mount namespace
// whose home folders are empty tmpfs: the log target looks for marker files
// and creates Library/Logs in the console user's home, which a test must
// never do to the real one. Everything else (the test's scratch folders, the
// System V semaphores) is shared with the test.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest_log::testing {

struct Launch {
  std::vector<std::string> arguments;  // after the program name
  std::string standardInput = "/dev/null";
  std::string standardOutput = "/dev/null";
  std::string standardError = "/dev/null";
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

inline std::optional<std::string> homeOf(uid_t uid) {
  passwd* entry = getpwuid(uid);
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return std::string(entry->pw_dir);
}

// The home folders the target could touch: the effective user's and the
// console user's (the owner of /dev/console, unless root).
inline std::vector<std::string> homesToHide() {
  std::vector<std::string> homes;
  if (auto home = homeOf(geteuid())) homes.push_back(*home);
  struct stat console {};
  if (stat("/dev/console", &console) == 0 && console.st_uid != 0 && console.st_uid != geteuid()) {
    if (auto home = homeOf(console.st_uid)) homes.push_back(*home);
  }
  return homes;
}

// Empty when the homes can be hidden; otherwise why the test cannot run.
inline std::string whyKestLogCannotRun() {
  for (const std::string& home : homesToHide()) {
    struct stat status {};
    if (home == "/" || (stat(home.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))) {
      return "home folder '" + home + "' cannot be hidden";
    }
  }
  if (std::system("bwrap --dev-bind / / true >/dev/null 2>&1") != 0) return "bwrap cannot run";
  if (std::getenv("VALIDATOR_BIN_DIR") == nullptr) return "VALIDATOR_BIN_DIR is not set";
  return {};
}

inline std::string kestLogPath() {
  return std::string(std::getenv("VALIDATOR_BIN_DIR")) + "/kest-log";
}

inline void redirect(const std::string& path, int flags, int target) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd != -1) dup2(fd, target);
}

// Starts kest-log; returns its process id (-1 when fork failed).
inline pid_t startKestLog(const Launch& launch) {
  std::vector<std::string> command = {"bwrap", "--dev-bind", "/", "/"};
  for (const std::string& home : homesToHide()) {
    struct stat status {};
    if (stat(home.c_str(), &status) == 0) command.insert(command.end(), {"--tmpfs", home});
  }
  command.push_back("--");
  command.push_back(kestLogPath());
  command.insert(command.end(), launch.arguments.begin(), launch.arguments.end());
  pid_t child = fork();
  if (child != 0) return child;
  redirect(launch.standardInput, O_RDONLY, 0);
  redirect(launch.standardOutput, O_WRONLY | O_CREAT | O_TRUNC, 1);
  redirect(launch.standardError, O_WRONLY | O_CREAT | O_TRUNC, 2);
  if (launch.fileSizeLimit != RLIM_INFINITY) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
    rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// The exit status, or -1 when the process did not exit normally.
inline int waitForExit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline int runKestLog(const Launch& launch) { return waitForExit(startKestLog(launch)); }

// The fields of a record line split at the separator " | " (a message that
// holds the separator itself comes out in pieces).
inline std::vector<std::string_view> recordFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = line.find(" | "); at != std::string_view::npos; at = line.find(" | ")) {
    fields.push_back(line.substr(0, at));
    line.remove_prefix(at + 3);
  }
  fields.push_back(line);
  return fields;
}

inline bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "MM/DD/YY HH:MM:SS:mmm"
inline bool isTimeStamp(std::string_view text) {
  constexpr std::string_view kShape = "00/00/00 00:00:00:000";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digitWanted = kShape[i] == '0';
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (digitWanted != digit || (!digitWanted && text[i] != kShape[i])) return false;
  }
  return true;
}

// Whether `line` is a whole record line of kest-log: any time stamp and
// thread id, empty context and detail texts.
inline bool isRecordLine(std::string_view line, std::string_view label, std::string_view component,
                         std::string_view message) {
  std::vector<std::string_view> f = recordFields(line);
  return f.size() == 10 && isTimeStamp(f[0]) && f[1] == "[" + std::string(label) + "]" &&
         f[2].empty() && f[3].empty() && f[4].empty() && f[5] == component && f[6].empty() &&
         f[7].empty() && isDigits(f[8]) && f[9] == message;
}

}  // namespace kest_log::testing
