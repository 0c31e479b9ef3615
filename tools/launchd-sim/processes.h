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
// What the launchd1 generation is taken to record for it (not established).
inline constexpr int64_t kLaunchd1SpawnFailedStatus = 1;
// SIGKILL: "Code Signature Invalid".
inline constexpr int64_t kKilledStatus = -9;

// The file launchd would start for a job: `Program` (absolute), or the
// first argument, a relative one found along the standard PATH. Empty when
// there is no executable file to start.
std::string launchedFile(const std::string& program, const std::vector<std::string>& arguments);

// Starts the job's program: no process when there is no file to start
// (status 78, P1: 1), when the file is quarantined (78), or when its
// signature is stale (killed at once, -9); else a running process with a
// new pid, on the file the path names now.
void startJob(Session& session, JobRecord& job);
// Stops the job's running process with `signal` (its status becomes
// -signal); nothing when it runs none.
void stopJob(Session& session, JobRecord& job, int signal);

// Notices, at the start of every call, what was done to program files since
// the last one (see the definition).
void noticeRewrittenPrograms(Session& session);
// Starts again the KeepAlive jobs that exited or could not be started.
void respawnKeptAliveJobs(Session& session);

}  // namespace launchd_sim
