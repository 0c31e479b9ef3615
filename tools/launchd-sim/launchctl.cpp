#include "tools/launchd-sim/launchctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "platform/copyfile/quarantine.h"
#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/faults.h"
#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/journal.h"
#include "tools/launchd-sim/knobs.h"
#include "tools/launchd-sim/state_files.h"
#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

constexpr std::string_view kStateUnreadable = "launchd-sim: state unreadable";
constexpr std::string_view kListHeader = "PID\tStatus\tLabel\n";
// EX_CONFIG: what launchd records for a job whose program cannot be spawned.
constexpr int64_t kSpawnFailedStatus = 78;
constexpr int64_t kFirstPid = 400;
// Where launchd looks for a relative first ProgramArguments element.
constexpr std::array<std::string_view, 4> kStandardPath = {"/usr/bin", "/bin", "/usr/sbin",
                                                           "/sbin"};
// Background rows that make a system list look like a real one to grep.
constexpr std::array<std::string_view, 16> kBackgroundLabels = {
    "com.apple.mDNSResponder", "com.apple.securityd",      "com.apple.coreservicesd",
    "com.apple.notifyd",       "com.apple.syslogd",        "com.apple.configd",
    "com.apple.distnoted.xpc", "com.apple.opendirectoryd", "com.apple.powerd",
    "com.apple.kextd",         "com.apple.usbmuxd",        "com.apple.locationd",
    "com.apple.trustd",        "com.apple.logd",           "com.apple.diskarbitrationd",
    "com.apple.timed"};

struct Session {
  const CallerContext& caller;
  Knobs knobs;
  std::string domain;
  DomainTable table;
  std::string out;
  std::string err;
  int exitStatus = 0;
  std::vector<std::string> changes;

  bool asRoot() const { return caller.euid == 0; }
  MessageContext messages(Subcommand subcommand) const {
    return {knobs.profile, subcommand, asRoot(), knobs.p5SpecificErrors};
  }
  void printErr(const std::vector<std::string>& lines) { err += joinLines(lines); }
};

std::string_view subcommandName(Subcommand subcommand) {
  return subcommand == Subcommand::kLoad ? "load" : "unload";
}

std::string usageText(std::string_view subcommand) {
  if (subcommand == "list") return "Usage: launchctl list [label]\n";
  return "Usage: launchctl " + std::string(subcommand) + " [-wF] <service-path> ...\n";
}

int64_t takePid(DomainTable& table) {
  if (table.nextPid < kFirstPid) table.nextPid = kFirstPid;
  return table.nextPid++;
}

void setOverride(Session& session, const std::string& label, bool disabled) {
  const auto it = session.table.disabledOverrides.find(label);
  if (it != session.table.disabledOverrides.end() && it->second == disabled) return;
  session.table.disabledOverrides[label] = disabled;
  session.changes.push_back("override " + session.domain + " " + label + " " +
                            (disabled ? "disabled" : "enabled"));
}

// Which file a path names now, "<dev>:<ino>" (a link followed, as exec
// follows it); empty when it names none.
std::string fileIdentity(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string contentHash(const std::string& path) {
  bool missing = false;
  const auto bytes = readWholeFile(path, &missing);
  return bytes ? sha256Hex(*bytes) : std::string();
}

void applySeeds(Session& session) {
  const auto count = session.knobs.seedBackgroundJobs.find(session.domain);
  const int background = count == session.knobs.seedBackgroundJobs.end() ? 0 : count->second;
  auto addSeed = [&session](JobRecord job) {
    session.changes.push_back("seeded " + session.domain + " " + job.label);
    session.table.jobs.push_back(std::move(job));
  };
  for (int i = 0; i < background; ++i) {
    JobRecord job;
    const auto base = kBackgroundLabels[static_cast<size_t>(i) % kBackgroundLabels.size()];
    const auto round = static_cast<size_t>(i) / kBackgroundLabels.size();
    job.label = std::string(base) + (round == 0 ? "" : "." + std::to_string(round));
    job.plistPath = "/System/Library/LaunchDaemons/" + job.label + ".plist";
    // Every third background job is idle, as on a real system.
    if (i % 3 != 2) job.pid = takePid(session.table);
    addSeed(std::move(job));
  }
  const auto seeds = session.knobs.seedJobs.find(session.domain);
  if (seeds != session.knobs.seedJobs.end()) {
    for (const SeedJob& seed : seeds->second) {
      JobRecord job;
      job.label = seed.label;
      job.plistPath = seed.plistPath;
      job.program = seed.program;
      job.pid = seed.pid;
      job.lastExitStatus = seed.status;
      // A seeded job that runs its program runs it from the file there now.
      if (job.pid && !job.program.empty()) {
        job.runningProgramFile = fileIdentity(job.program);
        job.runningProgramHash = contentHash(job.program);
      }
      addSeed(std::move(job));
    }
  }
  const auto preset = session.knobs.presetDisabled.find(session.domain);
  if (preset != session.knobs.presetDisabled.end()) {
    for (const auto& [label, disabled] : preset->second) setOverride(session, label, disabled);
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The file launchd would start for a job: `Program` (absolute), or the
// first argument, a relative one found along the standard PATH. Empty when
// there is no executable file to start.
std::string launchedFile(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string path = !program.empty() ? program : (arguments.empty() ? "" : arguments[0]);
  if (path.empty()) return {};
  if (path.front() == '/') return isExecutableFile(path) ? path : std::string();
  if (!program.empty()) return {};  // Program must be absolute
  for (const auto folder : kStandardPath) {
    const std::string candidate = std::string(folder) + "/" + path;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

// macOS caches a program's code signature per file: once new bytes were
// written into the file a job ran from, every launch from that file is
// killed, until the path names another file.
bool launchIsKilled(const Session& session, const std::string& path) {
  if (!session.knobs.killRewrittenPrograms) return false;
  const auto stale = session.table.staleSignatures.find(path);
  return stale != session.table.staleSignatures.end() && stale->second == fileIdentity(path);
}

constexpr int64_t kKilledStatus = -9;  // SIGKILL: "Code Signature Invalid"

void markKilled(Session& session, JobRecord& job) {
  job.pid.reset();
  job.lastExitStatus = kKilledStatus;
  job.runningProgramFile.clear();
  job.runningProgramHash.clear();
  session.changes.push_back("killed " + session.domain + " " + job.label + " signal 9");
}

// Starts the job's program; has it killed at once when its file's
// signature is stale; refuses it when it is quarantined ("Refusing to
// execute/trust quarantined program/file": the job exits 78 at once).
void startJob(Session& session, JobRecord& job, const std::string& path) {
  if (refusesQuarantinedPrograms(session.knobs) && platform::pathIsQuarantined(path)) {
    job.pid.reset();
    job.lastExitStatus = kSpawnFailedStatus;
    session.changes.push_back("refused quarantined program " + session.domain + " " + job.label);
    return;
  }
  if (launchIsKilled(session, path)) {
    markKilled(session, job);
    return;
  }
  job.pid = takePid(session.table);
  job.runningProgramFile = fileIdentity(path);
  job.runningProgramHash = contentHash(path);
}

// Notices, at the start of every call, what was done to program files since
// the last one: a running job's file that holds other bytes now (the same
// file, written in place) gets a stale signature, a path that names another
// file than the stale one is clean again, and jobs whose file is stale are
// listed as killed.
void noticeRewrittenPrograms(Session& session) {
  if (!session.knobs.killRewrittenPrograms) return;
  auto& stale = session.table.staleSignatures;
  for (auto& job : session.table.jobs) {
    if (!job.pid || job.runningProgramFile.empty()) continue;
    const std::string path = launchedFile(job.program, job.programArguments);
    if (path.empty() || fileIdentity(path) != job.runningProgramFile) continue;
    // A file this caller cannot read tells nothing about its bytes.
    const std::string now = contentHash(path);
    if (now.empty() || now == job.runningProgramHash) continue;
    stale[path] = job.runningProgramFile;
    session.changes.push_back("rewritten in place " + session.domain + " " + path);
  }
  for (auto entry = stale.begin(); entry != stale.end();) {
    if (fileIdentity(entry->first) == entry->second) {
      ++entry;
      continue;
    }
    session.changes.push_back("new file " + session.domain + " " + entry->first);
    entry = stale.erase(entry);
  }
  for (auto& job : session.table.jobs) {
    const std::string path = launchedFile(job.program, job.programArguments);
    const bool alreadyKilled = !job.pid && job.lastExitStatus == kKilledStatus;
    if (!path.empty() && !alreadyKilled && launchIsKilled(session, path)) markKilled(session, job);
  }
}

// launchd respawns a KeepAlive job that could not be started (every ten
// seconds on a real system; here at every call): it runs once its program
// exists and may be run. A job killed for a stale signature is not among
// them (its status is -9).
void respawnKeptAliveJobs(Session& session) {
  if (session.knobs.profile == Profile::kLaunchd1 || !session.knobs.respawnKeptAlive) return;
  for (auto& job : session.table.jobs) {
    if (!job.keepAlive || job.pid || job.lastExitStatus != kSpawnFailedStatus) continue;
    if (job.listsUntilGone > 0) continue;
    const std::string path = launchedFile(job.program, job.programArguments);
    if (path.empty()) continue;
    if (refusesQuarantinedPrograms(session.knobs) && platform::pathIsQuarantined(path)) continue;
    startJob(session, job, path);
    if (job.pid) {
      job.lastExitStatus = 0;
      session.changes.push_back("respawned " + session.domain + " " + job.label);
    }
  }
}

// Background Task Management registers every daemon plist created or
// changed in LaunchDaemons, and the program it names, and shows the console
// user "Background Items Added" each time. What it saw is kept in the state
// folder's "btm" file ("<path>\t<ino>:<sha256>" lines, the part after
// the tab empty for a program named but absent); the first look only takes
// note. A file renamed over another counts as new even with the same bytes;
// a removed file is no notice, nor is a program that was there before and
// is only now named by a plist (that plist's own notice is the item's).
using BackgroundItems = std::map<std::string, std::string>;

// The inode without its device: a sandbox may show the same file system
// under another device number from one call to the next.
// Only a regular file is read: a FIFO would wait for a writer for ever.
std::string itemFingerprint(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return std::to_string(info.st_ino) + ":" + contentHash(path);
}

BackgroundItems currentBackgroundItems(const Session& session) {
  BackgroundItems items;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(session.caller.launchDaemonsDir, error), end;
       !error && entry != end; entry.increment(error)) {
    if (!entry->is_regular_file(error)) continue;
    const std::string plist = entry->path().string();
    items[plist] = itemFingerprint(plist);
    if (items[plist].empty()) continue;
    bool missing = false;
    const auto bytes = readWholeFile(plist, &missing);
    const auto parsed = bytes ? parseJobPlist(*bytes) : JobPlistResult{};
    if (!parsed.job) continue;
    const std::string program = parsed.job->executablePath();
    if (program.empty() || program.front() != '/') continue;
    items[program] = itemFingerprint(program);
  }
  return items;
}

BackgroundItems parseBackgroundItems(std::string_view text) {
  BackgroundItems items;
  for (const std::string_view line : splitLines(text)) {
    const auto pair = splitOnce(line, '\t');
    if (pair) items[std::string(pair->first)] = std::string(pair->second);
  }
  return items;
}

// Only calls as root look: the record of what was seen is root's.
void noticeBackgroundItems(Session& session) {
  if (!session.asRoot() || !notifiesBackgroundItems(session.knobs)) return;
  const auto file = LockedFile::open(session.caller.stateDir / "btm", 0644, nullptr);
  const auto text = file ? file->readAll() : std::nullopt;
  if (!text) return;
  const BackgroundItems seen = parseBackgroundItems(*text);
  const BackgroundItems now = currentBackgroundItems(session);
  std::string record;
  for (const auto& [path, fingerprint] : now) {
    record += path + "\t" + fingerprint + "\n";
    if (file->created() || fingerprint.empty()) continue;
    const auto before = seen.find(path);
    const bool isPlist =
        std::filesystem::path(path).parent_path() == session.caller.launchDaemonsDir;
    const bool noticed = before == seen.end() ? isPlist : before->second != fingerprint;
    if (noticed) session.changes.push_back("btm notify " + path);
  }
  if (record != *text) (void)file->replace(record);
}

std::string shownPath(const Session& session, const std::string& path) {
  if (session.knobs.profile == Profile::kLaunchd1) return path;
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// What the checks found for one path: a failure, or the job it names.
struct PathCheck {
  std::string shown;
  std::optional<Failure> failure;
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

// Takes this domain's next one-shot answer for `subcommand` from the faults
// file, if it has one.
std::optional<std::string> takeForcedAnswer(const Session& session, std::string_view subcommand) {
  const auto faults = LockedFile::open(domainFaultsPath(session.caller.stateDir, session.domain),
                                       0644, nullptr, session.caller.euid);
  auto text = faults ? faults->readAll() : std::nullopt;
  const auto action = text ? takeFault(*text, session.domain, subcommand) : std::nullopt;
  if (action) faults->replace(*text);
  return action;
}

// Like a bad knob, a mistyped fault line fails the call loudly instead of
// standing in for some other answer.
void reportBadFault(Session& session, std::string_view action) {
  session.err = "launchd-sim: bad fault action: " + std::string(action) + "\n";
  session.exitStatus = kExitStateUnreadable;
}

// "rewrite:<target>|<source>" as a list's one-shot action: before it answers,
// the target file gets the source's bytes written into it (the same file,
// truncated), as someone with access to it might do between two looks of a
// program that trusts it.
constexpr std::string_view kRewriteAction = "rewrite:";

bool rewriteInPlace(Session& session, std::string_view paths) {
  const auto parts = splitOnce(paths, '|');
  if (!parts || parts->first.empty() || parts->second.empty()) return false;
  bool missing = false;
  const auto bytes = readWholeFile(std::string(parts->second), &missing);
  if (!bytes) return false;
  const std::string target(parts->first);
  const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
  const bool closed = close(fd) == 0;
  if (written && closed) session.changes.push_back("rewrote " + target);
  return written && closed;
}

// A forced answer replaces the first path's processing when there is one.
bool applyForcedFailure(Session& session, Subcommand subcommand, const PathCheck& check) {
  const auto action = takeForcedAnswer(session, subcommandName(subcommand));
  if (!action) return false;
  if (action->starts_with("exit:")) {
    const auto status = parseInteger(action->substr(5));
    if (!status || *status < 0 || *status > 255) {
      reportBadFault(session, *action);
    } else {
      session.exitStatus = static_cast<int>(*status);
    }
    return true;
  }
  const auto failure = parseFailureId(*action);
  if (!failure) {
    reportBadFault(session, *action);
    return true;
  }
  session.printErr(
      failureLines(session.messages(subcommand), *failure, check.shown, check.job.label));
  return true;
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
  const std::string program = launchedFile(job.program, job.programArguments);
  if (started && !program.empty()) {
    startJob(session, record, program);
    if (record.pid) record.listsUntilStarted = session.knobs.startLagLists;
  } else if (started) {
    record.lastExitStatus = session.knobs.profile == Profile::kLaunchd1 ? 1 : kSpawnFailedStatus;
  }
  return record;
}

void unloadJob(Session& session, const std::string& label, const std::string& shownPath) {
  auto job = std::find_if(session.table.jobs.begin(), session.table.jobs.end(),
                          [&](const JobRecord& record) { return record.label == label; });
  if (job == session.table.jobs.end()) {
    session.printErr(
        failureLines(session.messages(Subcommand::kUnload), Failure::kNotLoaded, shownPath, label));
    return;
  }
  // launchd tears a job down asynchronously: with a lag it lingers.
  if (session.knobs.unloadLagLists > 0) {
    if (job->listsUntilGone == 0) {
      job->listsUntilGone = session.knobs.unloadLagLists;
      session.changes.push_back("leaving " + session.domain + " " + label);
    }
    return;
  }
  session.table.jobs.erase(job);
  session.changes.push_back("removed " + session.domain + " " + label);
}

// Counts one `list` call down on the lag knobs' counters.
void advanceLags(Session& session) {
  auto& jobs = session.table.jobs;
  for (auto job = jobs.begin(); job != jobs.end();) {
    if (job->listsUntilStarted > 0) --job->listsUntilStarted;
    if (job->listsUntilGone > 0 && --job->listsUntilGone == 0) {
      session.changes.push_back("removed " + session.domain + " " + job->label);
      job = jobs.erase(job);
    } else {
      ++job;
    }
  }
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
  const bool refusesPlist = load ? refusesQuarantinedPlists(session.knobs)
                                 : session.knobs.unloadRefusesQuarantinedPlists;
  std::string change;
  if (refusesPlist && platform::pathIsQuarantined(path)) {
    change = "refused quarantined plist " + session.domain + " " + check.shown;
  } else if (load) {
    const auto disposition = session.knobs.btmDisabled.find(check.job.label);
    if (disposition != session.knobs.btmDisabled.end() && disposition->second) {
      change = "refused btm disabled " + session.domain + " " + check.job.label;
    }
  }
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
  if (first && applyForcedFailure(session, subcommand, check)) return false;
  if (check.failure) {
    reportFailure(session, subcommand, check, *check.failure);
    return false;
  }
  const std::string& label = check.job.label;
  const auto stored = session.table.disabledOverrides.find(label);
  const bool disabled =
      stored != session.table.disabledOverrides.end() ? stored->second : check.job.disabled;
  // -w persists the override as soon as launchd knows the label, so it stays
  // even when the load or unload itself then fails.
  if (write) setOverride(session, label, subcommand == Subcommand::kUnload);
  if (refusedBeforeTheTable(session, subcommand, path, check)) return false;

  if (subcommand == Subcommand::kUnload) {
    unloadJob(session, label, check.shown);
    return true;
  }
  if (!check.job.hasProgram()) {
    reportFailure(session, subcommand, check, Failure::kNoProgram);
    return false;
  }
  const bool skipDisabled = disabled && !write && !force;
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

void runLoadOrUnload(Session& session, Subcommand subcommand,
                     const std::vector<std::string>& argv) {
  bool write = false;
  bool force = false;
  bool badFlag = false;
  size_t at = 2;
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
    anyJob = processPath(session, subcommand, argv[i], write, force, i == at) || anyJob;
  }
  if (!anyJob && session.knobs.profile == Profile::kLaunchd1) {
    session.err += nothingFoundLine(subcommand) + "\n";
  }
}

std::string garbageBytes() {
  std::string bytes;
  uint32_t state = 2463534242u;
  while (bytes.size() < 256) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const char byte = static_cast<char>(state & 0xFF);
    if (byte != '\t' && byte != '\0') bytes += byte;
  }
  return bytes;
}

int64_t stablePid(std::string_view label) {
  uint32_t hash = 2166136261u;
  for (const char c : label) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return 100 + static_cast<int64_t>(hash % 30000);
}

std::string listRow(const Session& session, const JobRecord& job) {
  constexpr int64_t kNoPid = -1;
  int64_t pid = job.pid && job.listsUntilStarted == 0 ? *job.pid : kNoPid;
  int64_t status = job.lastExitStatus;
  const auto state = session.knobs.jobState.find(job.label);
  if (state != session.knobs.jobState.end()) {
    const JobState& forced = state->second;
    const bool running = forced.kind == JobState::Kind::kRunning;
    pid = running ? (pid == kNoPid ? stablePid(job.label) : pid) : kNoPid;
    if (forced.kind == JobState::Kind::kExited) status = forced.value;
    if (forced.kind == JobState::Kind::kSignalled) status = -forced.value;
  }
  return (pid == kNoPid ? std::string("-") : std::to_string(pid)) + "\t" + std::to_string(status) +
         "\t" + job.label + "\n";
}

std::string listText(const Session& session, const ListMode& mode) {
  using Kind = ListMode::Kind;
  if (mode.kind == Kind::kEmpty) return {};
  if (mode.kind == Kind::kGarbage) return garbageBytes();
  std::string text(kListHeader);
  if (mode.kind == Kind::kHeaderOnly) return text;
  for (const auto& job : session.table.jobs) {
    const std::string row = listRow(session, job);
    text += row;
    if (mode.kind == Kind::kDuplicateRows) text += row;
  }
  if (mode.kind == Kind::kTruncated) {
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    const size_t start = lastStart == std::string::npos ? 0 : lastStart + 1;
    text.resize(start + (text.size() - start) / 2);
  }
  return text;
}

std::string jobDictionary(const JobRecord& job) {
  std::string text = "{\n\t\"Label\" = \"" + job.label + "\";\n";
  text += "\t\"LastExitStatus\" = " + std::to_string(job.lastExitStatus) + ";\n";
  if (job.pid) text += "\t\"PID\" = " + std::to_string(*job.pid) + ";\n";
  if (!job.program.empty()) text += "\t\"Program\" = \"" + job.program + "\";\n";
  if (!job.programArguments.empty()) {
    text += "\t\"ProgramArguments\" = (\n";
    for (const auto& argument : job.programArguments) text += "\t\t\"" + argument + "\";\n";
    text += "\t);\n";
  }
  return text + "};\n";
}

void runList(Session& session, const std::vector<std::string>& argv) {
  if (argv.size() > 3) {
    session.err += usageText("list");
    session.exitStatus = kExitUsage;
    return;
  }
  ListMode mode;
  const auto persistent = session.knobs.listMode.find(session.domain);
  if (persistent != session.knobs.listMode.end()) mode = persistent->second;
  if (const auto action = takeForcedAnswer(session, "list")) {
    // A rewrite is done before this list answers as it would have.
    const bool rewrite = action->starts_with(kRewriteAction);
    const auto forced = rewrite ? std::optional<ListMode>(mode) : parseListMode(*action);
    if (!forced || (rewrite && !rewriteInPlace(session, action->substr(kRewriteAction.size())))) {
      reportBadFault(session, *action);
      return;
    }
    mode = *forced;
  }
  if (mode.kind == ListMode::Kind::kSlow)
    std::this_thread::sleep_for(std::chrono::seconds(mode.seconds));
  if (mode.kind == ListMode::Kind::kStderrError) {
    session.err += mode.errorText + "\n";
    session.exitStatus = mode.exitStatus;
    return;
  }
  if (argv.size() == 3) {
    const JobRecord* job = session.table.find(argv[2]);
    if (job == nullptr) {
      session.err += "Could not find service \"" + argv[2] + "\" in domain for port\n";
      session.exitStatus = kExitNoSuchService;
      return;
    }
    session.out += jobDictionary(*job);
    return;
  }
  session.out += listText(session, mode);
  advanceLags(session);
}

int64_t wallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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
  if (seconds < 0) {
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Runs the subcommand against the locked domain table and stores the table
// when it changed. False when the state cannot be read or written.
bool runAgainstTable(Session& session, const std::vector<std::string>& argv) {
  std::string error;
  auto file = LockedFile::open(domainTablePath(session.caller.stateDir, session.domain), 0644,
                               &error, session.caller.euid);
  const auto text = file ? file->readAll() : std::nullopt;
  auto table = text ? parseDomainTable(*text) : std::nullopt;
  if (!table) return false;
  session.table = std::move(*table);
  const DomainTable before = session.table;
  if (file->created()) applySeeds(session);
  noticeRewrittenPrograms(session);
  respawnKeptAliveJobs(session);
  noticeBackgroundItems(session);

  const std::string& subcommand = argv[1];
  if (subcommand == "list")
    runList(session, argv);
  else if (subcommand == "load")
    runLoadOrUnload(session, Subcommand::kLoad, argv);
  else
    runLoadOrUnload(session, Subcommand::kUnload, argv);

  if (session.table == before && !file->created()) return true;
  return file->replace(serializeDomainTable(session.table));
}

}  // namespace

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
  if (!knobs && missing) knobs = Knobs{};
  if (!knobs) return failure("launchd-sim: knobs unreadable: " + error, kExitStateUnreadable);
  if (caller.profileOverride) knobs->profile = *caller.profileOverride;
  if (knobs->stateCorrupt) return failure(std::string(kStateUnreadable), kExitStateUnreadable);
  if (knobs->hangSeconds != 0) stall(knobs->hangSeconds);

  Session session{caller, *knobs, domainForEuid(caller.euid), {}, {}, {}, 0, {}};
  const std::string subcommand = argv.size() > 1 ? argv[1] : "";
  const bool known = subcommand == "list" || subcommand == "load" || subcommand == "unload";
  if (!known) {
    session.err += (subcommand.empty() ? "" : "Unrecognized subcommand: " + subcommand + "\n") +
                   "Usage: launchctl <list|load|unload> ...\n";
    session.exitStatus = kExitUsage;
  } else if (!session.asRoot() && !knobs->nonrootHasDomain) {
    session.err += "Could not find domain for port\n";
    session.exitStatus = kExitNoDomain;
  } else if (!runAgainstTable(session, argv)) {
    return failure(std::string(kStateUnreadable), kExitStateUnreadable);
  }
  const auto override = knobs->exitOverride.find(subcommand);
  if (override != knobs->exitOverride.end()) session.exitStatus = override->second;
  if (!knobs->extraStderr.empty()) session.err = knobs->extraStderr + "\n" + session.err;
  appendJournal(session, argv);
  return Outcome{session.out, session.err, session.exitStatus};
}

}  // namespace launchd_sim
