// The run's own use of its log file's lock (kest::BinaryLock) beyond writing
// lines: giving up its place before the process drops root. How long a run
// may wait for that lock is kZUNLockWaitBudget (runlog/logging_service.h).
#pragma once

// Lowers the run log's count in its file's lock now, removing the lock when
// no other writer uses it, for a process about to give up root for good: the
// lock a root run made can be removed only while it is still root. Lines
// logged afterwards still reach the file.
void retireRunLogLock();
