// The program's run log, the file kRunLogPath, served by the logging service
// of the default name.
#pragma once

#include "vocabulary/fixed_path.h"

class ZUNLoggingService;

// Where the run log lives: the one spelling of its folder and name, read by
// the program, its help text, the tests, the demo and the benchmarks (those
// two through `validator-settings`). Its segments lie beside it.
inline constexpr char kRunLogFolder[] = "/tmp";
inline constexpr char kRunLogFileName[] = "tarvokem.log";
inline constexpr auto kRunLogFixedPath = validator::joinFixedPath(kRunLogFolder, kRunLogFileName);
inline constexpr const char* kRunLogPath = kRunLogFixedPath.c_str();

// Null before openRunLog and after closeRunLog. Every run-log line of the
// program is written with ZUNLog(runLogService, ...).
extern ZUNLoggingService* runLogService;

void openRunLog();
void closeRunLog();
