// One call of the simulated launchctl: who calls, the knobs it runs under,
// the caller's domain table (held under its lock for the call) and what the
// call prints, changes and exits with. Every subcommand's handler works on
// one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/faults.h"
#include "tools/launchd-sim/knobs.h"
#include "tools/launchd-sim/launchctl.h"
#include "tools/launchd-sim/messages.h"

namespace launchd_sim {

inline constexpr std::string_view kStateUnreadable = "launchd-sim: state unreadable";

struct Session {
  const CallerContext& caller;
  Knobs knobs;
  std::string domain;
  DomainTable table;
  std::string out;
  std::string err;
  int exitStatus = 0;
  std::vector<std::string> changes;
  // A slow answer waits this long once the table's lock is given back.
  int secondsBeforeAnswer = 0;
  // This call's one-shot answer (faults.h), until its handler takes it.
  std::optional<ForcedAnswer> forced;

  bool asRoot() const { return caller.euid == 0; }
  MessageContext messages(Subcommand subcommand) const {
    return {knobs.profile, subcommand, asRoot(), knobs.p5SpecificErrors};
  }
  void printErr(const std::vector<std::string>& lines);
};

std::string usageText(std::string_view subcommand);

// The next synthetic pid of the domain.
int64_t takePid(DomainTable& table);
void setOverride(Session& session, const std::string& label, bool disabled);

// Which file a path names now, "<dev>:<ino>" (a link followed, as exec
// follows it); empty when it names none.
std::string fileIdentity(const std::string& path);
// The SHA-256 of the file's bytes; empty when it cannot be read.
std::string contentHash(const std::string& path);

}  // namespace launchd_sim
