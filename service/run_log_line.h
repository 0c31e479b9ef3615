// How the validator writes a line of its run log: component "KEMValidator",
// level kZUNInfo or kZUNError, and the text always handed over as the
// argument of "%s", so that no text is ever taken as a format.
#pragma once

#include <string_view>

#include "vocabulary/run_log_levels.h"

namespace validator {

inline constexpr char kRunLogComponent[] = "KEMValidator";

void logLine(int level, std::string_view text);
inline void logInfo(std::string_view text) { logLine(kZUNInfo, text); }
inline void logError(std::string_view text) { logLine(kZUNError, text); }

}  // namespace validator
