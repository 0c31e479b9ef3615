// The program's run log, "/tmp/tarvokem.log", served by the logging service
// of the default name.
#pragma once

class _ZUNLoggingService;

// Null before openRunLog and after closeRunLog. Every run-log line of the
// program is written with ZUNLog(runLogService, ...).
extern _ZUNLoggingService* runLogService;

void openRunLog();
void closeRunLog();
// Lowers the run log's count in its file's lock now, removing the lock when
// no other writer uses it, for a process about to give up root for good: the
// lock a root run made can be removed only while it is still root. Lines
// logged afterwards still reach the file.
void retireRunLogLock();
