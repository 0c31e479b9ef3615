// Feeds arbitrary bytes to every parser of the simulator: job plists, the
// knobs file, the faults file and its actions, a stored domain table and
// journal lines. None may crash; a table that parses must survive a round
// trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/faults.h"
#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/journal.h"
#include "tools/launchd-sim/knobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  launchd_sim::parseJobPlist(bytes);
  std::string error;
  launchd_sim::parseKnobs(bytes, &error);
  launchd_sim::parseJournal(bytes);
  std::string faults(bytes);
  launchd_sim::takeFault(faults, "system", "load");
  for (const char* subcommand : {"load", "kickstart", "list", "process"}) {
    launchd_sim::parseForcedAnswer(subcommand, bytes);
  }
  if (const auto table = launchd_sim::parseDomainTable(bytes)) {
    const auto again = launchd_sim::parseDomainTable(launchd_sim::serializeDomainTable(*table));
    if (!again || !(*again == *table)) std::abort();
  }
  return 0;
}
