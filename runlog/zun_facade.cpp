#include "runlog/zun_facade.h"

#include "runlog/logging_service.h"
#include "runlog/service_registry.h"

ZUNFileLogger* ZUNCreateFileLogger(const char* path) {
  return new ZUNFileLogger(path != nullptr ? path : "");
}

ZUNLoggingService* ZUNGetLoggingService(const char* name) {
  auto& registry = ZUNServiceRegistry();
  const std::string key = name != nullptr ? name : kZUNDefaultServiceName;
  if (const auto entry = registry.find(key); entry != registry.end()) {
    entry->second->retain();
    return entry->second;
  }
  auto* service = new ZUNLoggingService(key);
  registry.emplace(key, service);
  return service;
}

void ZUNAttachLogger(ZUNLoggingService* service, ZUNRefObject* logger) {
  auto* fileLogger = dynamic_cast<ZUNFileLogger*>(logger);
  if (fileLogger == nullptr) return;
  if (service != nullptr) {
    service->attachLogger(fileLogger);
    return;
  }
  ZUNLoggingService* defaultService = ZUNGetLoggingService(nullptr);
  defaultService->attachLogger(fileLogger);
  defaultService->release();
}

void ZUNLog(ZUNLoggingService* service, const char* component, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ZUNLogV(service, component, level, format, args);
  va_end(args);
}

void ZUNLogV(ZUNLoggingService* service, const char* component, int level, const char* format,
             va_list args) {
  if (service != nullptr) {
    service->logMessage(component, level, format, args);
    return;
  }
  ZUNLoggingService* defaultService = ZUNGetLoggingService(nullptr);
  defaultService->logMessage(component, level, format, args);
  defaultService->release();
}

void ZUNRelease(ZUNRefObject* object) {
  if (object != nullptr) object->release();
}
