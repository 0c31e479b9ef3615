#include "tools/launchd-sim/processes.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "platform/copyfile/quarantine.h"

namespace launchd_sim {
namespace {

// Where launchd looks for a relative first ProgramArguments element.
constexpr std::array<std::string_view, 4> kStandardPath = {"/usr/bin", "/bin", "/usr/sbin",
                                                           "/sbin"};

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// macOS caches a program's code signature per file: once new bytes were
// written into the file a job ran from, every launch from that file is
// killed, until the path names another file.
bool launchIsKilled(const Session& session, const std::string& path) {
  if (!session.knobs.killRewrittenPrograms) return false;
  const auto stale = session.table.staleSignatures.find(path);
  return stale != session.table.staleSignatures.end() && stale->second == fileIdentity(path);
}

void markKilled(Session& session, JobRecord& job) {
  job.pid.reset();
  job.lastExitStatus = kKilledStatus;
  job.runningProgramFile.clear();
  job.runningProgramHash.clear();
  session.changes.push_back("killed " + session.domain + " " + job.label + " signal 9");
}

}  // namespace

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

// A quarantined program is refused ("Refusing to execute/trust quarantined
// program/file": the job exits 78 at once).
void startJob(Session& session, JobRecord& job) {
  job.started = true;
  const std::string path = launchedFile(job.program, job.programArguments);
  if (path.empty()) {
    job.pid.reset();
    job.lastExitStatus = session.knobs.profile == Profile::kLaunchd1 ? kLaunchd1SpawnFailedStatus
                                                                     : kSpawnFailedStatus;
    return;
  }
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

void stopJob(Session& session, JobRecord& job, int signal) {
  if (!job.pid) return;
  session.changes.push_back("stopped " + session.domain + " " + job.label + " pid " +
                            std::to_string(*job.pid) + " signal " + std::to_string(signal));
  job.pid.reset();
  job.lastExitStatus = -signal;
  job.runningProgramFile.clear();
  job.runningProgramHash.clear();
}

// A running job's file that holds other bytes now (the same file, written
// in place) gets a stale signature, a path that names another file than the
// stale one is clean again, and jobs whose file is stale are listed as
// killed.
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

// launchd starts a KeepAlive job again when its process exits or could not
// be started (after ten seconds on a real system; here at every call): it
// runs once its program exists and may be run. A job that was never
// started (a disabled one) stays as it is, and so does one whose launches
// are killed for a stale signature (its status stays -9).
void respawnKeptAliveJobs(Session& session) {
  if (session.knobs.profile == Profile::kLaunchd1 || !session.knobs.respawnKeptAlive) return;
  for (auto& job : session.table.jobs) {
    if (!job.keepAlive || !job.started || job.pid || job.listsUntilGone > 0) continue;
    const std::string path = launchedFile(job.program, job.programArguments);
    const bool refused = path.empty() || (refusesQuarantinedPrograms(session.knobs) &&
                                          platform::pathIsQuarantined(path));
    if (refused) {
      job.lastExitStatus = kSpawnFailedStatus;
      continue;
    }
    if (launchIsKilled(session, path)) continue;
    const bool couldNotStart = job.lastExitStatus == kSpawnFailedStatus;
    startJob(session, job);
    if (!job.pid) continue;
    // After a failed spawn nothing has exited yet.
    if (couldNotStart) job.lastExitStatus = 0;
    session.changes.push_back("respawned " + session.domain + " " + job.label);
  }
}

}  // namespace launchd_sim
