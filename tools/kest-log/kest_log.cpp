#include "tools/kest-log/kest_log.h"

#include <filesystem>
#include <string>

#include "kest/log_target_default.h"
#include "kest/logging_core.h"

namespace kest_log {

namespace {

std::string joinedMessage(const std::vector<std::string>& words) {
  std::string message;
  for (const std::string& word : words) {
    if (!message.empty()) message += ' ';
    message += word;
  }
  return message;
}

// Passes the text as the finished message (no argument list), so that
// nothing in it is ever read as a format.
void writeRecord(const Options& options, const std::string& message) {
  kest::LoggingCore::getInstance()->log(kIdentifier, static_cast<kest::Log_Level>(options.level),
                                        nullptr, nullptr, nullptr, options.component.c_str(),
                                        nullptr, nullptr, message.c_str(), nullptr, 0);
}

}  // namespace

int writeRecords(const Options& options, std::istream& input, std::ostream& errors) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(options.file, error);
  std::string name = path.filename().string();
  if (error || name.empty() || name == "." || name == "..") {
    errors << "kest-log: not a file path: '" << options.file << "'\n";
    return kExitUsage;
  }
  kest::LogTargetDefault target(kIdentifier);
  std::string folder = path.parent_path().string();
  target.setLogFile(name.c_str(), folder.c_str());
  target.setLogLevel(static_cast<kest::Log_Level>(options.threshold));
  kest::LoggingCore* core = kest::LoggingCore::getInstance();
  if (!target.isUsable() || !core->registerTarget(&target)) {
    errors << "kest-log: cannot use the log file '" << options.file
           << "' (missing folder, no permission, or not a regular file)\n";
    return kExitUsage;
  }
  bool failed = false;
  auto writeOne = [&](const std::string& message) {
    writeRecord(options, message);
    failed = failed || target.lastWriteFailed();
  };
  if (!options.message.empty()) {
    writeOne(joinedMessage(options.message));
  } else {
    for (std::string line; std::getline(input, line);) writeOne(line);
  }
  core->unregisterTarget(&target);
  if (failed) {
    errors << "kest-log: could not write every record to '" << options.file << "'\n";
    return kExitWriteFailed;
  }
  return kExitSuccess;
}

}  // namespace kest_log
