// `kickstart [-kp] <service-target>`: starts a loaded job's program now,
// whatever its plist says about when to run it.

#include <algorithm>
#include <optional>

#include "tools/launchd-sim/commands.h"
#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/faults.h"
#include "tools/launchd-sim/processes.h"
#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

// What -k sends to the running instance (not established: SIGKILL taken).
constexpr int kKickstartKillSignal = 9;

struct KickstartRequest {
  bool killRunning = false;  // -k
  bool printPid = false;     // -p
  std::string domain;
  std::string label;
};

// "system/<label>" or "user/<uid>/<label>"; the gui domain is not modelled.
std::optional<KickstartRequest> parseTarget(std::string_view target) {
  KickstartRequest request;
  if (target.starts_with("system/")) {
    request.domain = "system";
    request.label = std::string(target.substr(7));
  } else if (target.starts_with("user/")) {
    const auto parts = splitOnce(target.substr(5), '/');
    if (!parts || !domainUid("user/" + std::string(parts->first))) return std::nullopt;
    request.domain = "user/" + std::string(parts->first);
    request.label = std::string(parts->second);
  }
  if (request.label.empty() || request.label.find('/') != std::string::npos) return std::nullopt;
  return request;
}

std::optional<KickstartRequest> parseKickstart(const std::vector<std::string>& argv) {
  bool killRunning = false;
  bool printPid = false;
  size_t at = 2;
  for (; at < argv.size() && argv[at].size() > 1 && argv[at].front() == '-'; ++at) {
    for (const char flag : std::string_view(argv[at]).substr(1)) {
      if (flag == 'k')
        killRunning = true;
      else if (flag == 'p')
        printPid = true;
      else
        return std::nullopt;
    }
  }
  if (at + 1 != argv.size()) return std::nullopt;
  auto request = parseTarget(argv[at]);
  if (!request) return std::nullopt;
  request->killRunning = killRunning;
  request->printPid = printPid;
  return request;
}

// The domain's name as launchd's messages give it.
std::string domainInMessages(const std::string& domain) {
  return domain == "system" ? "system" : "uid: " + domain.substr(5);
}

}  // namespace

void runKickstart(Session& session, const std::vector<std::string>& argv) {
  const auto request = parseKickstart(argv);
  if (!request) {
    session.err += "Usage: launchctl kickstart [-kp] <service-target>\n";
    session.exitStatus = kExitUsage;
    return;
  }
  if (answerKickstartFromFaults(session)) return;
  // A caller reaches its own domain only (root's legacy commands reach
  // the system domain; no other table is this call's).
  if (request->domain != session.domain) {
    session.err +=
        "Could not kickstart service \"" + request->label + "\": 1: Operation not permitted\n";
    session.exitStatus = kExitNotPermitted;
    return;
  }
  const auto job = std::find_if(
      session.table.jobs.begin(), session.table.jobs.end(), [&](const JobRecord& record) {
        return record.label == request->label && record.listsUntilGone == 0;
      });
  if (job == session.table.jobs.end()) {
    session.err += "Could not find service \"" + request->label + "\" in domain for " +
                   domainInMessages(session.domain) + "\n";
    session.exitStatus = kExitNoSuchService;
    return;
  }
  // Without -k a running instance is left as it is.
  if (job->pid && request->killRunning) stopJob(session, *job, kKickstartKillSignal);
  if (!job->pid) {
    startJob(session, *job);
    job->listsUntilStarted = 0;
    session.changes.push_back("kickstarted " + session.domain + " " + job->label + " " +
                              (job->pid ? "pid " + std::to_string(*job->pid)
                                        : "status " + std::to_string(job->lastExitStatus)));
  }
  // The request is launchd's to carry out: a program it cannot start
  // leaves the job without a process, and the call still succeeds.
  if (request->printPid && job->pid) session.out += std::to_string(*job->pid) + "\n";
}

}  // namespace launchd_sim
