// The run-log facade (ZUNLog and its siblings): free functions over the
// reference-counted objects of runlog/logging_service.h. A null object
// argument is never an error. Nothing here reports a failure: a message that
// cannot be written is dropped.
#pragma once

#include <cstdarg>

class ZUNRefObject;
class ZUNLoggingService;
class ZUNFileLogger;

// A new file logger for the path, holding one reference for the caller.
ZUNFileLogger* ZUNCreateFileLogger(const char* path);
// The service of that name (the default name when null), with one reference
// for the caller.
ZUNLoggingService* ZUNGetLoggingService(const char* name);
// Attaches a file logger to the service (the default service when null).
// Anything that is not a file logger is ignored.
void ZUNAttachLogger(ZUNLoggingService* service, ZUNRefObject* logger);
// Formats the message (at most 2047 characters) and hands it to the logging
// library through "%s". Levels: 1 and 2 error, 3 warning, 5 debug, anything
// else informational.
void ZUNLog(ZUNLoggingService* service, const char* component, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ZUNLogV(ZUNLoggingService* service, const char* component, int level, const char* format,
             va_list args) __attribute__((format(printf, 4, 0)));
// Drops one reference; null is ignored.
void ZUNRelease(ZUNRefObject* object);
