// What a domain holds when the simulator first makes its table: background
// rows, jobs already loaded, stored overrides (the seed knobs).
#pragma once

#include "tools/launchd-sim/session.h"

namespace launchd_sim {

void applySeeds(Session& session);

}  // namespace launchd_sim
