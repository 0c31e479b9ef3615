// How the validator writes a line of its run log: component "KEMValidator",
// level 4 (informational) or 2 (error), and the text always handed over as
// the argument of "%s", so that no text is ever taken as a format.
#pragma once

#include <string_view>

namespace validator {

inline constexpr char kRunLogComponent[] = "KEMValidator";
inline constexpr int kLogInfo = 4;
inline constexpr int kLogError = 2;

void logLine(int level, std::string_view text);
inline void logInfo(std::string_view text) { logLine(kLogInfo, text); }
inline void logError(std::string_view text) { logLine(kLogError, text); }

}  // namespace validator
