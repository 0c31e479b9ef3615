// Background Task Management's notices: "Background Items Added" for every
// daemon plist created or changed in LaunchDaemons, and the program it
// names.
#pragma once

#include "tools/launchd-sim/session.h"

namespace launchd_sim {

// Journals "btm notify <path>" for each item new or changed since the last
// call as root (see the definition for what counts).
void noticeBackgroundItems(Session& session);

}  // namespace launchd_sim
