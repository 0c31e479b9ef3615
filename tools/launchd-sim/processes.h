// The processes of a domain's jobs: which file a job would start, starting
// it the way launchd would (refused, killed at once, or running), and what
// launchd does between calls (a rewritten program's stale signature, the
// respawn of a job kept alive).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/session.h"

namespace launchd_sim {

// EX_CONFIG: what launchd records for a job whose program cannot be spawned.
inline constexpr int64_t kSpawnFailedStatus = 78;
// SIGKILL: "Code Signature Invalid".
inline constexpr int64_t kKilledStatus = -9;

// The file launchd would start for a job: `Program` (absolute), or the
// first argument, a relative one found along the standard PATH. Empty when
// there is no executable file to start.
std::string launchedFile(const std::string& program, const std::vector<std::string>& arguments);

// Starts the job's program from `path`; has it killed at once when its
// file's signature is stale; refuses it when it is quarantined.
void startJob(Session& session, JobRecord& job, const std::string& path);

// Notices, at the start of every call, what was done to program files since
// the last one (see the definition).
void noticeRewrittenPrograms(Session& session);
// Starts again the KeepAlive jobs that could not be started.
void respawnKeptAliveJobs(Session& session);

}  // namespace launchd_sim
