// The subcommands' handlers, each against the caller's locked domain table.
// argv is the whole command line ("launchctl", the subcommand, its words).
#pragma once

#include <string>
#include <vector>

#include "tools/launchd-sim/session.h"

namespace launchd_sim {

// `list` and `list <label>`.
void runList(Session& session, const std::vector<std::string>& argv);
// `load` or `unload` with -w and -F, one or more paths.
void runLoadOrUnload(Session& session, Subcommand subcommand, const std::vector<std::string>& argv);
// `kickstart [-kp] <service-target>`.
void runKickstart(Session& session, const std::vector<std::string>& argv);

}  // namespace launchd_sim
