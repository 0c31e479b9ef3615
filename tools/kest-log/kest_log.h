// What kest-log does once its arguments are understood.
#pragma once

#include <istream>
#include <ostream>

#include "tools/kest-log/kest_log_options.h"

namespace kest_log {

// The identifier the tool's target is registered under.
inline constexpr const char* kIdentifier = "KESTLOG";

// Writes the message of `options`, or else each line of `input`, as one
// record into options.file through a registered file target. Reasons for a
// failure go to `errors`. Returns kExitSuccess, kExitUsage when the file
// cannot be used, or kExitWriteFailed when a record was not written.
int writeRecords(const Options& options, std::istream& input, std::ostream& errors);

}  // namespace kest_log
