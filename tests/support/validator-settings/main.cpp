// validator-settings: prints one of the settings the product is built with,
// for the scripts (the demo, the benchmarks) that must use the same places
// and names as the program and its tests without spelling them again.

#include <cstdio>
#include <string>
#include <string_view>

#include "kest/log_segments.h"
#include "runlog/logging_service.h"
#include "runlog/run_log.h"
#include "service/fixed_places.h"
#include "validator_version.h"
#include "vocabulary/constants.h"

namespace {

// One row of the table: `name` is what a script asks for, `value` is what it gets, and `meaning`
// appears only in the usage text.
struct Setting {
  const char* name;
  std::string value;
  const char* meaning;
};

// The table is built on the first call and lives until the program ends, so the returned pointer
// stays good and both callers share it. A new setting needs just a new row: the lookup and the
// usage text both walk the table.
const Setting* settings(std::size_t& count) {
  static const Setting kSettings[] = {
      {"run-log-path", kRunLogPath, "the run log"},
      {"run-log-folder", kRunLogFolder, "the run log's folder, where its segments lie too"},
      {"run-log-lock-wait-ms", std::to_string(kZUNLockWaitBudget.count()),
       "the most a run waits for the run log's lock, in all"},
      {"retention-days-kept", std::to_string(kest::kRetentionDaysKept),
       "the days of run-log segments that retention keeps"},
      {"service-label", validator::kServiceLabel, "the service's launchd label"},
      {"service-program-path", validator::kServiceExecutablePath.str(),
       "the installed service program"},
      {"service-plist-path", validator::kServicePlistPath.str(), "the installed launchd plist"},
      {"kem-client-folder", validator::kKemClientFolderPath.str(), "the KEM client's folder"},
      {"record-path", validator::kAnalyticsFilePath.str(), "the record the client reads"},
      {"hook-folder", validator::kOstrelClientFolderPath.str(),
       "the custom hook package, which holds the spare program"},
      {"hook-program-path", validator::kCustomHookServicePath.str(),
       "the hook package's spare program"},
      {"hook-plist-path", validator::kCustomHookPlistPath.str(), "the hook package's spare plist"},
  };
  count = sizeof kSettings / sizeof kSettings[0];
  return kSettings;
}

// The caller picks the stream: stdout when help was asked for, stderr after a mistake, so that a
// script capturing stdout never takes the usage text for a value.
void printUsage(std::FILE* to) {
  std::fputs("usage: validator-settings --print-setting NAME\n"
             "Prints the value the validator is built with, on one line.\n\n",
             to);
  std::size_t count = 0;
  const Setting* all = settings(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The names are padded to 22 columns; a longer one would push its meaning out of line.
    std::fprintf(to, "  %-22s %s\n", all[i].name, all[i].meaning);
  }
  std::fputs("\n  --help     show this text\n  --version  show the version\n", to);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments this is empty and matches no option, so the call ends as a usage error.
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    printUsage(stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::printf("validator-settings %s\n", validator::kProjectVersion);
    return 0;
  }
  // The count must be exact: a bare `run-log-path`, or `--print-setting` without a name, ends here
  // with status 2.
  if (argc != 3 || first != "--print-setting") {
    printUsage(stderr);
    return 2;
  }
  const std::string_view wanted = argv[2];
  std::size_t count = 0;
  const Setting* all = settings(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Compares whole texts, so `run-log` does not find `run-log-path`.
    if (wanted == all[i].name) {
      std::printf("%s\n", all[i].value.c_str());
      return 0;
    }
  }
  // Nothing has gone to stdout at this point, so a caller sees an empty answer together with
  // status 2.
  std::fprintf(stderr, "validator-settings: no setting %s\n", argv[2]);
  printUsage(stderr);
  return 2;
}
