#include "runlog/zun.h"

#include "runlog/zun_objects.h"
#include "runlog/zun_registry.h"

std::map<std::string, _ZUNLoggingService*>& ZUNServiceRegistry() {
  static std::map<std::string, _ZUNLoggingService*> registry;
  return registry;
}

_ZUNFileLogger* ZUNCreateFileLogger(const char* path) {
  return new _ZUNFileLogger(path != nullptr ? path : "");
}

_ZUNLoggingService* ZUNGetLoggingService(const char* name) {
  auto& registry = ZUNServiceRegistry();
  const std::string key = name != nullptr ? name : kZUNDefaultServiceName;
  if (const auto entry = registry.find(key); entry != registry.end()) {
    entry->second->retain();
    return entry->second;
  }
  auto* service = new _ZUNLoggingService(key);
  registry.emplace(key, service);
  return service;
}

void ZUNAttachLogger(_ZUNLoggingService* service, ZUNRefObject* logger) {
  auto* fileLogger = dynamic_cast<_ZUNFileLogger*>(logger);
  if (fileLogger == nullptr) return;
  if (service != nullptr) {
    service->attachLogger(fileLogger);
    return;
  }
  _ZUNLoggingService* defaultService = ZUNGetLoggingService(nullptr);
  defaultService->attachLogger(fileLogger);
  defaultService->release();
}

void ZUNLog(_ZUNLoggingService* service, const char* component, int level, const char* format,
            ...) {
  va_list args;
  va_start(args, format);
  ZUNLogV(service, component, level, format, args);
  va_end(args);
}

void ZUNLogV(_ZUNLoggingService* service, const char* component, int level, const char* format,
             va_list args) {
  if (service != nullptr) {
    service->logMessage(component, level, format, args);
    return;
  }
  _ZUNLoggingService* defaultService = ZUNGetLoggingService(nullptr);
  defaultService->logMessage(component, level, format, args);
  defaultService->release();
}

void ZUNRelease(ZUNRefObject* object) {
  if (object != nullptr) object->release();
}
