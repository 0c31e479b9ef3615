// One sandbox with the validator's world in it: the installed service, the
// custom hook package, the launchd simulator's state, and the built
// kem-validator ready to run as root. Readers for what a run left behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runlog/run_log.h"
#include "service/fixed_places.h"
#include "tests/support/sandbox/scenario.h"
#include "vocabulary/constants.h"

namespace validator_e2e {

// The validator's fixed places.
inline constexpr const char* kSupportFolder = validator::kTarvoSupportFolderPath.c_str();
inline constexpr const char* kKemClientFolder = validator::kKemClientFolderPath.c_str();
inline constexpr const char* kInstalledProgram = validator::kServiceExecutablePath.c_str();
inline constexpr const char* kRecordFile = validator::kAnalyticsFilePath.c_str();
inline constexpr const char* kHookFolder = validator::kOstrelClientFolderPath.c_str();
inline constexpr const char* kHookProgram = validator::kCustomHookServicePath.c_str();
inline constexpr const char* kHookPlist = validator::kCustomHookPlistPath.c_str();
inline constexpr const char* kLaunchDaemons = validator::kLaunchDaemonsFolder;
inline constexpr const char* kInstalledPlist = validator::kServicePlistPath.c_str();
inline constexpr const char* kRunLog = kRunLogPath;
// Somebody with a passwd entry everywhere, inside the sandbox too: the
// console user of runs that need one.
inline constexpr uid_t kNobody = 65534;
inline constexpr char kNobodysHome[] = "/nonexistent";
// Where the built program is put inside the sandbox.
inline constexpr char kValidatorInSandbox[] = "/run/kem-validator";

// The command lines the validator runs.
inline const std::string kList =
    std::string("sudo launchctl list | grep ") + validator::kServiceLabel;
inline const std::string kChown = std::string("sudo chown -R root ") + kInstalledPlist;
inline const std::string kLoad = std::string("sudo launchctl load -wF ") + kInstalledPlist;
inline const std::string kUnload = std::string("sudo launchctl unload -wF ") + kInstalledPlist;
inline const std::string kKickstart =
    std::string("sudo launchctl kickstart -k system/") + validator::kServiceLabel;
inline const std::string kUserList =
    std::string("launchctl list | grep ") + validator::kServiceLabel;

// The decoded record of a run with that validator value.
inline std::string expectedRecord(const std::string& validator, const char* status, int vesk,
                                  int hook) {
  return "{\"validator\":\"" + validator + "\",\"currentServiceStatus\":\"" + status +
         "\",\"isValidVESK\":" + std::to_string(vesk) +
         ",\"isValidCustomHookPackage\":" + std::to_string(hook) + "}";
}

// The decoded record of a run with the validator value "e2e".
inline std::string e2eRecord(const char* status, int vesk, int hook) {
  return expectedRecord("e2e", status, vesk, hook);
}

// The record of a run that found the service loaded and validly signed, and
// no usable hook package.
inline std::string loadedValidRecord(const std::string& validator) {
  return expectedRecord(validator, "VeskAlreadyLoaded", 1, 1);
}

// The program files a test can put in place.
enum class Program {
  kMissing,
  kValid,     // the real Developer ID fixture
  kTampered,  // the same with one byte of code changed
  kUnsigned,
  kAdHoc,  // signed without a certificate
};

struct LogLine {
  int level = 0;  // 4 for [INFO], 2 for [ERROR], 0 for any other label
  std::string component;
  std::string message;
  bool operator==(const LogLine&) const = default;
};
void PrintTo(const LogLine& line, std::ostream* out);

class ValidatorScenario {
 public:
  // nullopt with `error` set when the sandbox or the build is not usable.
  static std::unique_ptr<ValidatorScenario> create(std::string* error);

  sandbox::Scenario& sandbox() { return *sandbox_; }

  bool putProgram(const char* sandboxPath, Program program);
  // The service's job plist; `variant` changes its bytes, not its job.
  static std::string servicePlist(int variant = 0);
  bool putFile(const char* sandboxPath, const std::string& content, mode_t mode, uid_t uid = 0);
  // The service listed in root's launchd from the start.
  bool seedLoadedService();
  // A valid service installed and loaded: the shortest path that writes a
  // record.
  bool putLoadedValidService();

  // Runs "kem-validator <arguments>" (shell words) in the sandbox as root.
  sandbox::CommandResult runValidator(const std::string& arguments);
  // Runs "kem-validator --dry-run -validator=e2e" and tells what it changed:
  // one line per item of the sandbox world it added, removed or changed,
  // per launchctl call but `list` and per forced answer it used up but a
  // listing's (the simulator's journal and faults are judged so, since a
  // listing adds to the one and may use up the other). Empty when it
  // changed nothing. `dryRun` receives what it printed and its status.
  std::vector<std::string> changesOfADryRun(sandbox::CommandResult* dryRun);

  std::vector<LogLine> runLog() const;
  // The decoded record's JSON, or a text saying what was wrong with it;
  // nullopt when there is no record file.
  std::optional<std::string> recordJson() const;
  bool serviceLoadedInSystemDomain() const;

 private:
  explicit ValidatorScenario(std::unique_ptr<sandbox::Scenario> sandbox)
      : sandbox_(std::move(sandbox)) {}
  std::unique_ptr<sandbox::Scenario> sandbox_;
};

// The messages of the lines that carry one of these texts, in order.
std::vector<LogLine> linesAmong(const std::vector<LogLine>& lines,
                                const std::vector<std::string>& texts);
// The command lines the validator ran, in order (the line after each
// "Terminal command launched").
std::vector<std::string> commandsRun(const std::vector<LogLine>& lines);

}  // namespace validator_e2e
