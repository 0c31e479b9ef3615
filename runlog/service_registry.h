// The process's service registry: service name to logging service. It holds
// no reference; a service enters at its creation and leaves at its
// destruction. Not locked: the run log is used from one thread.
#pragma once

#include <map>
#include <string>

class ZUNLoggingService;

inline constexpr char kZUNDefaultServiceName[] = "FtYhL0eJ";

// Created at the first call; lives until the process ends.
std::map<std::string, ZUNLoggingService*>& ZUNServiceRegistry();
