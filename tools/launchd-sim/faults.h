// The simulator's one-shot forced answers.
#pragma once

// One-shot forced answers. The faults file holds lines
//   "<domain> <subcommand> <action>[,<count>]"
// e.g. "system load ownership", "user/1 unload exit:1", "system list empty,2".
// Each call of a subcommand in a domain takes the first matching line; a line
// with a count serves that many calls, one without serves one.

#include <optional>
#include <string>
#include <string_view>

namespace launchd_sim {

// Takes the first action for `domain` and `subcommand` out of `faultsText`
// (decrementing or dropping its line). nullopt, and the text unchanged, when
// no line matches.
std::optional<std::string> takeFault(std::string& faultsText, std::string_view domain,
                                     std::string_view subcommand);

}  // namespace launchd_sim
