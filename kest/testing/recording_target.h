// A log target of the tests' own: it records what reaches writeLog instead of
// writing a file, and can be told to refuse registration.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kest/log_target_base.h"

namespace kest::testing {

struct RecordedEntry {
  Log_Level level;
  // Null texts are recorded as "<null>" so that tests can tell them from "".
  std::string context1, context2, context3, component, detail1, detail2;
  std::string format;
  bool hadArguments;
  std::string message;  // the format rendered with a copy of the arguments
  unsigned long long timeMs;
};

class RecordingTarget : public LogTargetBase {
 public:
  explicit RecordingTarget(const char* identifier, std::vector<std::string>* order = nullptr,
                           std::string name = "")
      : order_(order), name_(std::move(name)) {
    setIdentifier(identifier);
  }

  bool refuseRegistration = false;
  // Open the target's own stream on registration and count as attached, as
  // a file target does.
  bool attachOnRegister = false;
  bool unregisterResult = true;
  int registerCalls = 0;
  int unregisterCalls = 0;
  int streamHandleCalls = 0;
  std::vector<RecordedEntry> entries;

  bool SetStreamHandle(LogFile& stream) override {
    ++streamHandleCalls;
    return stream.openForAppend(getLogFilePath());
  }
  bool onRegisterTarget() override {
    ++registerCalls;
    if (refuseRegistration) return false;
    if (attachOnRegister) {
      if (!SetStreamHandle(stream_)) return false;
      attached_ = true;
    }
    return true;
  }
  bool onUnregisterTarget() override {
    ++unregisterCalls;
    if (stream_.is_open()) stream_.close();
    attached_ = false;
    return unregisterResult;
  }
  bool ownStreamIsOpen() const { return stream_.is_open(); }
  bool writeLog(Log_Level level, const char* context1, const char* context2, const char* context3,
                const char* component, const char* detail1, const char* detail2, const char* format,
                va_list* args, unsigned long long timeMs) override {
    if (order_ != nullptr) order_->push_back(name_);
    entries.push_back({level, text(context1), text(context2), text(context3), text(component),
                       text(detail1), text(detail2), text(format), args != nullptr,
                       render(format, args), timeMs});
    return true;
  }

 private:
  static std::string text(const char* t) { return t == nullptr ? "<null>" : t; }
  static std::string render(const char* format, va_list* args) {
    if (format == nullptr) return "<null>";
    if (args == nullptr) return format;
    va_list copy;
    va_copy(copy, *args);
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    return buffer;
  }

  std::vector<std::string>* order_;
  std::string name_;
};

}  // namespace kest::testing
