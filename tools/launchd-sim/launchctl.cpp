// The front of every call: knobs, the domain, the subcommand's handler
// against the locked table, the table stored, one journal line.

#include "tools/launchd-sim/launchctl.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "tools/launchd-sim/background_items.h"
#include "tools/launchd-sim/commands.h"
#include "tools/launchd-sim/journal.h"
#include "tools/launchd-sim/processes.h"
#include "tools/launchd-sim/seeds.h"
#include "tools/launchd-sim/session.h"
#include "tools/launchd-sim/state_files.h"

namespace launchd_sim {
namespace {

// The seconds are widened to 64 bits before the multiplication, so 2 s and 5 ns give 2000000005.
// The system clock can be set back, so a later entry may carry a smaller number.
int64_t wallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Copies the finished session into one line, so it has to run after the last change to out, err
// and exitStatus. A journal that cannot be opened or written leaves the caller's answer as it is.
void appendJournal(const Session& session, const std::vector<std::string>& argv) {
  JournalEntry entry{session.caller.euid,   std::string(profileId(session.knobs.profile)),
                     session.domain,        argv,
                     session.out,           session.err,
                     session.exitStatus,    session.changes,
                     wallClockNanoseconds()};
  std::string error;
  if (auto journal = LockedFile::open(domainJournalPath(session.caller.stateDir, session.domain),
                                      0644, &error, session.caller.euid)) {
    journal->append(formatJournalLine(entry));
  }
}

Outcome failure(std::string message, int status) { return Outcome{"", message + "\n", status}; }

void stall(int seconds) {
  // A negative count waits until the process is killed; pause() returns after a handled signal,
  // hence the loop.
  if (seconds < 0) {
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Runs the subcommand against the locked domain table and stores the table
// when it changed. False when the state cannot be read or written.
bool runAgainstTable(Session& session, const std::vector<std::string>& argv) {
  std::string error;
  // The handle lives to the end of the function, so reading, changing and storing the table happen
  // under one lock.
  auto file = LockedFile::open(domainTablePath(session.caller.stateDir, session.domain), 0644,
                               &error, session.caller.euid);
  const auto text = file ? file->readAll() : std::nullopt;
  auto table = text ? parseDomainTable(*text) : std::nullopt;
  if (!table) return false;
  session.table = std::move(*table);
  // Taken before the seeds, so seeded jobs count as a change below and get stored.
  const DomainTable before = session.table;
  if (file->created()) applySeeds(session);
  // False ends the call before the subcommand and the store; returning true lets the answer held
  // in the session stand.
  if (!exitProcessesFromFaults(session)) return true;
  // Exits are applied before the respawn, so a kept-alive job that ends in this call can be
  // running again when the subcommand looks at it.
  noticeRewrittenPrograms(session);
  respawnKeptAliveJobs(session);
  noticeBackgroundItems(session);

  // runLaunchctl lets four subcommands through, so argv[1] exists and the last branch can only be
  // kickstart.
  const std::string& subcommand = argv[1];
  if (subcommand == "list")
    runList(session, argv);
  else if (subcommand == "load")
    runLoadOrUnload(session, Subcommand::kLoad, argv);
  else if (subcommand == "unload")
    runLoadOrUnload(session, Subcommand::kUnload, argv);
  else
    runKickstart(session, argv);

  if (session.table == before && !file->created()) return true;
  return file->replace(serializeDomainTable(session.table));
}

}  // namespace

// Failures before the session exists, and a table that cannot be read or stored, return at once
// without a journal line; usage errors, a missing domain and forced answers run on to the end and
// get one.
Outcome runLaunchctl(const std::vector<std::string>& argv, const CallerContext& caller) {
  std::string error;
  if (!ensureStateDir(caller.stateDir, &error, caller.euid)) {
    return failure(std::string(kStateUnreadable) + " (" + error + ")", kExitStateUnreadable);
  }
  bool missing = false;
  // Knobs steer every call, root's too: only root's (or the caller's own)
  // are believed.
  const auto knobsText = readTrustedFile(caller.stateDir / "knobs", caller.euid, &missing, &error);
  auto knobs = knobsText ? parseKnobs(*knobsText, &error) : std::nullopt;
  // Defaults stand in for a missing file alone; an unreadable or mistyped one fails the call.
  if (!knobs && missing) knobs = Knobs{};
  if (!knobs) return failure("launchd-sim: knobs unreadable: " + error, kExitStateUnreadable);
  if (caller.profileOverride) knobs->profile = *caller.profileOverride;
  if (knobs->stateCorrupt) return failure(std::string(kStateUnreadable), kExitStateUnreadable);
  if (knobs->hangSeconds != 0) stall(knobs->hangSeconds);

  Session session{caller, *knobs, domainForEuid(caller.euid), {}, {}, {}, 0, {}, 0, std::nullopt};
  const std::string subcommand = argv.size() > 1 ? argv[1] : "";
  const bool known = subcommand == "list" || subcommand == "load" || subcommand == "unload" ||
                     subcommand == "kickstart";
  // In this order a usage error or a missing domain uses up no fault line.
  if (!known) {
    session.err += (subcommand.empty() ? "" : "Unrecognized subcommand: " + subcommand + "\n") +
                   "Usage: launchctl <list|load|unload|kickstart> ...\n";
    session.exitStatus = kExitUsage;
  } else if (!session.asRoot() && !knobs->nonrootHasDomain) {
    session.err += "Could not find domain for port\n";
    session.exitStatus = kExitNoDomain;
  } else if (!takeForcedAnswer(session, subcommand)) {
    // A mistyped fault line has failed the call.
  } else if (!runAgainstTable(session, argv)) {
    return failure(std::string(kStateUnreadable), kExitStateUnreadable);
  }
  // Held up after the table's lock is released: other calls go on meanwhile.
  if (session.secondsBeforeAnswer > 0) stall(session.secondsBeforeAnswer);
  // Applied after everything that sets a status, so exit_override.list=9 turns a missing domain's
  // 112 into 9.
  const auto override = knobs->exitOverride.find(subcommand);
  if (override != knobs->exitOverride.end()) session.exitStatus = override->second;
  if (!knobs->extraStderr.empty()) session.err = knobs->extraStderr + "\n" + session.err;
  appendJournal(session, argv);
  return Outcome{session.out, session.err, session.exitStatus};
}

}  // namespace launchd_sim
