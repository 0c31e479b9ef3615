// The two levels of the validator's run-log lines, as the logging service
// takes them: it prints 4 as INFO and 2 as ERROR.
#pragma once

namespace validator {

inline constexpr int kLogInfo = 4;
inline constexpr int kLogError = 2;

}  // namespace validator
