// codesign-check's command line and exit statuses, as a function the tests
// call in process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace codesign_check {

inline constexpr int kExitValid = 0;
inline constexpr int kExitInvalid = 1;
inline constexpr int kExitUsage = 2;

// Runs `codesign-check` with the arguments after the program name: prints
// the verdict of each file to `out`, usage and read errors to `err`.
// Answers 0 when every file is valid, 2 on a usage error or an unreadable
// file, else 1.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace codesign_check
