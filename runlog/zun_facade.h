// The run-log facade: free functions over reference-counted service
// objects. A null object argument is never an error. Nothing here reports a
// failure: a message that cannot be written is dropped.
#pragma once

#include <cstdarg>

class ZUNRefObject;
class _ZUNLoggingService;
class _ZUNFileLogger;

// A new file logger for the path, holding one reference for the caller.
_ZUNFileLogger* ZUNCreateFileLogger(const char* path);
// The service of that name (the default name when null), with one reference
// for the caller.
_ZUNLoggingService* ZUNGetLoggingService(const char* name);
// Attaches a file logger to the service (the default service when null).
// Anything that is not a file logger is ignored.
void ZUNAttachLogger(_ZUNLoggingService* service, ZUNRefObject* logger);
// Formats the message (at most 2047 characters) and hands it to the logging
// library through "%s". Levels: 1 and 2 error, 3 warning, 5 debug, anything
// else informational.
void ZUNLog(_ZUNLoggingService* service, const char* component, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ZUNLogV(_ZUNLoggingService* service, const char* component, int level, const char* format,
             va_list args) __attribute__((format(printf, 4, 0)));
// Drops one reference; null is ignored.
void ZUNRelease(ZUNRefObject* object);
