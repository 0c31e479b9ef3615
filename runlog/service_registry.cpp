#include "runlog/service_registry.h"

std::map<std::string, ZUNLoggingService*>& ZUNServiceRegistry() {
  static std::map<std::string, ZUNLoggingService*> registry;
  return registry;
}
