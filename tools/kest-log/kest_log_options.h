// The command line of kest-log:
//   kest-log -f FILE [-c COMPONENT] [-l trace|debug|info|warn|error|fatal]
//            [-t THRESHOLD] [MESSAGE...]
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kest_log {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitWriteFailed = 1;  // a record was not written after the file opened
inline constexpr int kExitUsage = 2;        // bad arguments, or a file that cannot be used

struct Options {
  std::string file;
  std::string component;
  int level = 30;
  int threshold = 0;
  // Joined with single blanks into one record; empty: one record per line of
  // standard input.
  std::vector<std::string> message;
  bool help = false;
  bool version = false;
};

struct ParsedArguments {
  bool ok = false;
  std::string error;  // why not ok, for standard error
  Options options;
};

// argv[0] is the program name. Options end at the first argument that is not
// one, or after "--"; a value may follow its option or be attached ("-finfo").
ParsedArguments parseArguments(int argc, const char* const* argv);

// The level number of trace, debug, info, warn, error or fatal; 0 otherwise.
int levelFromName(std::string_view name);

std::string usageText();

}  // namespace kest_log
