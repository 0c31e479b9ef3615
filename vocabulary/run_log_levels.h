// The two levels of the validator's run-log lines, as the run log's facade
// (ZUNLog) takes them: it prints 4 as INFO and 2 as ERROR. Not the logging
// library's own levels (kest::Log_Level, kLogLevelInfo = 30 and the like),
// into which the facade translates them.
#pragma once

namespace validator {

inline constexpr int kZUNInfo = 4;
inline constexpr int kZUNError = 2;

}  // namespace validator
