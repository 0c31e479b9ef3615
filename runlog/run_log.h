// The program's run log, "/tmp/tarvokem.log", served by the logging service
// of the default name.
#pragma once

class ZUNLoggingService;

// Null before openRunLog and after closeRunLog. Every run-log line of the
// program is written with ZUNLog(runLogService, ...).
extern ZUNLoggingService* runLogService;

void openRunLog();
void closeRunLog();
