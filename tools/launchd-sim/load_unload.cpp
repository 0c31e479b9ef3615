// `load` and `unload`: the checks of each path, in launchd's order, then the
// job table's change.

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/copyfile/quarantine.h"
#include "tools/launchd-sim/commands.h"
#include "tools/launchd-sim/faults.h"
#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/processes.h"
#include "tools/launchd-sim/state_files.h"

namespace launchd_sim {
namespace {

// Carries out load and unload on the session's job table. runLoadOrUnload reads the flags and
// hands each path to processPath, which has checkPath examine the file and parse its job, stores
// the -w override, asks refusedBeforeTheTable, and only then adds or removes a record. A failure
// on one path becomes error lines and the next path still runs. Changes to the table are also
// logged in session.changes.
std::string_view subcommandName(Subcommand subcommand) {
  return subcommand == Subcommand::kLoad ? "load" : "unload";
}

// Messages and records use this form of the path: as typed under launchd1, otherwise resolved
// through symlinks. A path that cannot be resolved, such as a missing file, stays as typed.
std::string shownPath(const Session& session, const std::string& path) {
  if (session.knobs.profile == Profile::kLaunchd1) return path;
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// What the checks found for one path: a failure, or the job it names.
struct PathCheck {
  std::string shown;
  std::optional<Failure> failure;
  // Stays default-constructed when checkPath sets a failure, so messages for such a path carry no
  // label from the plist.
  JobDefinition job;
};

PathCheck checkPath(const Session& session, const std::string& path, Subcommand subcommand,
                    bool force) {
  PathCheck check{shownPath(session, path), std::nullopt, {}};
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    check.failure = Failure::kMissingFile;
    return check;
  }
  const bool launchd1Force = session.knobs.profile == Profile::kLaunchd1 && force;
  const bool checkPerms =
      !launchd1Force && (subcommand == Subcommand::kLoad || session.knobs.unloadChecksPermissions);
  // Ownership is tested first, so a file that fails both tests is reported for its owner. Root may
  // load only root's files; another user may also load their own. Mode 0664 fails because 0664 &
  // 022 is 020, while 0644 passes.
  if (checkPerms) {
    const bool ownerOk =
        info.st_uid == 0 || (!session.asRoot() && info.st_uid == session.caller.euid);
    if (!ownerOk)
      check.failure = Failure::kBadOwnership;
    else if ((info.st_mode & 022) != 0)
      check.failure = Failure::kBadPermissions;
    if (check.failure) return check;
  }
  bool missing = false;
  // Anything but a regular file is never opened, so a directory ends in the failure branch below
  // and a FIFO cannot block the read.
  const auto bytes = S_ISREG(info.st_mode) ? readWholeFile(path, &missing) : std::nullopt;
  const auto parsed = bytes ? parseJobPlist(*bytes) : JobPlistResult{};
  if (!parsed.job) {
    check.failure =
        parsed.problem == JobPlistProblem::kNoLabel ? Failure::kNoLabel : Failure::kInvalidPlist;
    return check;
  }
  check.job = *parsed.job;
  return check;
}

JobRecord recordFor(Session& session, const PathCheck& check, bool started) {
  const JobDefinition& job = check.job;
  JobRecord record;
  record.label = job.label;
  record.plistPath = check.shown;
  record.snapshotHash = job.snapshotHash;
  record.program = job.program;
  record.programArguments = job.programArguments;
  record.runAtLoad = job.runAtLoad;
  record.keepAlive = job.keepAlive;
  record.userName = job.userName;
  record.loadedAt = static_cast<int64_t>(std::time(nullptr));
  if (started) {
    startJob(session, record);
    // Until this many full lists have gone by, listRow shows "-" although the record already holds
    // the pid.
    if (record.pid) record.listsUntilStarted = session.knobs.startLagLists;
  }
  return record;
}

void unloadJob(Session& session, const std::string& label, const std::string& shown) {
  // The match is by label, not by path: a different plist with the same label unloads the job too.
  auto job = std::find_if(session.table.jobs.begin(), session.table.jobs.end(),
                          [&](const JobRecord& record) { return record.label == label; });
  if (job == session.table.jobs.end()) {
    session.printErr(
        failureLines(session.messages(Subcommand::kUnload), Failure::kNotLoaded, shown, label));
    return;
  }
  // launchd tears a job down asynchronously: with a lag it lingers.
  if (session.knobs.unloadLagLists > 0) {
    // Starts the countdown once. A second unload while the job lingers must not restart it, and
    // prints and logs nothing; advanceLags later erases the job and logs the removal.
    if (job->listsUntilGone == 0) {
      job->listsUntilGone = session.knobs.unloadLagLists;
      session.changes.push_back("leaving " + session.domain + " " + label);
    }
    return;
  }
  // label is read again after the erase, so callers must not pass a reference into the record
  // itself.
  session.table.jobs.erase(job);
  session.changes.push_back("removed " + session.domain + " " + label);
}

void reportFailure(Session& session, Subcommand subcommand, const PathCheck& check,
                   Failure failure) {
  session.printErr(
      failureLines(session.messages(subcommand), failure, check.shown, check.job.label));
  if (session.knobs.profile == Profile::kLaunchd1 && subcommand == Subcommand::kUnload &&
      failure == Failure::kMissingFile) {
    session.exitStatus = 1;  // 10.9 alone said so
  }
}

// What launchd refuses of a well-formed plist before it looks at its job
// table: a quarantined plist (macOS 27) and a label the user switched off
// in Background Task Management. How the legacy commands report either is
// not known: the profile's generic failure, exit 0.
bool refusedBeforeTheTable(Session& session, Subcommand subcommand, const std::string& path,
                           const PathCheck& check) {
  const bool load = subcommand == Subcommand::kLoad;
  const bool refusesPlist =
      load ? refusesQuarantinedPlists(session.knobs) : session.knobs.unloadRefusesQuarantinedPlists;
  std::string change;
  if (refusesPlist && platform::pathIsQuarantined(path)) {
    change = "refused quarantined plist " + session.domain + " " + check.shown;
  } else if (load) {
    const auto disposition = session.knobs.btmDisabled.find(check.job.label);
    // An entry that maps to false does not refuse the load.
    if (disposition != session.knobs.btmDisabled.end() && disposition->second) {
      change = "refused btm disabled " + session.domain + " " + check.job.label;
    }
  }
  // The text doubles as the verdict: empty means neither test refused the job.
  if (change.empty()) return false;
  session.printErr(failureLines(session.messages(subcommand), Failure::kInputOutput, check.shown,
                                check.job.label));
  session.changes.push_back(change);
  return true;
}

// Loads or unloads one path; true when the path named a job (for P1's
// "nothing found" line).
bool processPath(Session& session, Subcommand subcommand, const std::string& path, bool write,
                 bool force, bool first) {
  session.printErr(warningLines(session.messages(subcommand), path));
  PathCheck check = checkPath(session, path, subcommand, force);
  // Faults apply to the first path only. They are asked after checkPath, which supplies the path
  // and label, but before its failure is reported, so a forced answer replaces the real one and no
  // override is stored.
  if (first && answerPathFromFaults(session, subcommand, check.shown, check.job.label)) {
    return false;
  }
  if (check.failure) {
    reportFailure(session, subcommand, check, *check.failure);
    return false;
  }
  const std::string& label = check.job.label;
  // A stored override beats the plist both ways: a plist marked disabled loads normally if the
  // override says false.
  const auto stored = session.table.disabledOverrides.find(label);
  const bool disabled =
      stored != session.table.disabledOverrides.end() ? stored->second : check.job.disabled;
  // -w persists the override as soon as launchd knows the label, so it stays
  // even when the load or unload itself then fails.
  if (write) setOverride(session, label, subcommand == Subcommand::kUnload);
  if (refusedBeforeTheTable(session, subcommand, path, check)) return false;

  if (subcommand == Subcommand::kUnload) {
    unloadJob(session, label, check.shown);
    // True even if the job was not loaded, since the path did name one.
    return true;
  }
  if (!check.job.hasProgram()) {
    reportFailure(session, subcommand, check, Failure::kNoProgram);
    return false;
  }
  const bool skipDisabled = disabled && !write && !force;
  // launchd1 skips a disabled job without a message and leaves it out of the table; other profiles
  // go on and add it unstarted. Either -w or -F lifts this.
  if (skipDisabled && session.knobs.profile == Profile::kLaunchd1) return false;
  if (session.table.find(label) != nullptr) {
    session.printErr(
        failureLines(session.messages(subcommand), Failure::kAlreadyLoaded, check.shown, label));
    return true;
  }
  // A disabled job is loaded but not started; others start when asked to.
  const bool start = !skipDisabled && (check.job.runAtLoad || check.job.keepAlive);
  session.table.jobs.push_back(recordFor(session, check, start));
  session.changes.push_back("added " + session.domain + " " + label);
  return true;
}

}  // namespace

void runLoadOrUnload(Session& session, Subcommand subcommand,
                     const std::vector<std::string>& argv) {
  bool write = false;
  bool force = false;
  bool badFlag = false;
  size_t at = 2;
  // Flags end at the first argument that is not one, so "-w" after a path is taken as a path, as
  // is a lone "-". Letters combine: "-wF" sets both.
  for (; at < argv.size() && argv[at].size() > 1 && argv[at].front() == '-'; ++at) {
    for (const char flag : std::string_view(argv[at]).substr(1)) {
      write = write || flag == 'w';
      force = force || flag == 'F';
      badFlag = badFlag || (flag != 'w' && flag != 'F');
    }
  }
  if (badFlag || at >= argv.size()) {
    session.err += usageText(subcommandName(subcommand));
    session.exitStatus = kExitUsage;
    return;
  }
  bool anyJob = false;
  for (size_t i = at; i < argv.size(); ++i) {
    // The call stands left of the ||, so later paths are still processed once one has named a job.
    anyJob = processPath(session, subcommand, argv[i], write, force, i == at) || anyJob;
  }
  if (!anyJob && session.knobs.profile == Profile::kLaunchd1) {
    session.err += nothingFoundLine(subcommand) + "\n";
  }
}

}  // namespace launchd_sim
