// kest-log: writes records into a log file shared with the library's other
// writers, for scripts.
#include <iostream>

#include "tools/kest-log/kest_log.h"
#include "tools/kest-log/kest_log_options.h"
#include "validator_version.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  kest_log::ParsedArguments parsed = kest_log::parseArguments(argc, argv);
  if (!parsed.ok) {
    std::cerr << "kest-log: " << parsed.error << "\n" << kest_log::usageText();
    return kest_log::kExitUsage;
  }
  if (parsed.options.help) {
    std::cout << kest_log::usageText();
    return kest_log::kExitSuccess;
  }
  if (parsed.options.version) {
    std::cout << "kest-log " << validator::kProjectVersion << "\n";
    return kest_log::kExitSuccess;
  }
  return kest_log::writeRecords(parsed.options, std::cin, std::cerr);
}
