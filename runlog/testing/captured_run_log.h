// For tests: a run log in a file of the test's choice. While it lives,
// runLogService is a service attached to that file, so everything the
// program logs lands there; afterwards the previous handle is back. The
// logging library's console user then has a home folder beside the file,
// so that its marker-file lookups never reach the machine's real home.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sysinfo/testing/fake_system_services.h"
#include "runlog/logging_service.h"
#include "runlog/run_log.h"
#include "runlog/zun_facade.h"

namespace runlog::testing {

// The fields of one record line, split at " | ".
struct RecordLine {
  std::string label;  // without the brackets
  std::string component;
  std::string detail1;
  std::string detail2;
  std::string threadId;
  std::string message;
  std::size_t fieldCount = 0;
};

inline RecordLine parseRecordLine(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The message is the last field and may itself contain the separator.
  while (fields.size() < 9) {
    const auto separator = line.find(" | ", start);
    if (separator == std::string::npos) break;
    fields.push_back(line.substr(start, separator - start));
    start = separator + 3;
  }
  fields.push_back(line.substr(start));
  RecordLine record;
  record.fieldCount = fields.size();
  if (fields.size() != 10) return record;
  const std::string& level = fields[1];
  record.label = level.size() >= 2 ? level.substr(1, level.size() - 2) : level;
  record.component = fields[5];
  record.detail1 = fields[6];
  record.detail2 = fields[7];
  record.threadId = fields[8];
  record.message = fields[9];
  return record;
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages of every record line in the file, in order.
inline std::vector<std::string> readMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& line : readLines(path)) messages.push_back(parseRecordLine(line).message);
  return messages;
}

class CapturedRunLog {
 public:
  explicit CapturedRunLog(std::string path, const char* serviceName = "captured-run-log")
      : path_(std::move(path)), previous_(runLogService) {
    const auto home = std::filesystem::path(path_).parent_path() / "console-home";
    std::filesystem::create_directories(home);
    systemServices_.home = home.string();
    systemServices_.console = ::geteuid();
    ZUNFileLogger* logger = ZUNCreateFileLogger(path_.c_str());
    runLogService = ZUNGetLoggingService(serviceName);
    ZUNAttachLogger(runLogService, logger);
    ZUNRelease(logger);
  }
  ~CapturedRunLog() {
    ZUNRelease(runLogService);
    runLogService = previous_;
  }
  CapturedRunLog(const CapturedRunLog&) = delete;
  CapturedRunLog& operator=(const CapturedRunLog&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> messages() const { return readMessages(path_); }
  std::vector<RecordLine> records() const {
    std::vector<RecordLine> records;
    for (const auto& line : readLines(path_)) records.push_back(parseRecordLine(line));
    return records;
  }

 private:
  std::string path_;
  ZUNLoggingService* previous_;
  platform::sysinfo::testing::FakeSystemServices systemServices_;
  platform::sysinfo::ScopedSystemServices scopedServices_{systemServices_};
};

}  // namespace runlog::testing
