#include "tests/e2e/validator/validator_scenario.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "tests/support/sandbox/world_snapshot.h"
#include "validator/analytics/record_text.h"
#include "vocabulary/constants.h"
#include "vocabulary/run_log_levels.h"
#include "vocabulary/testing/fixture_file.h"

namespace validator_e2e {

namespace {

std::optional<std::string> readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t readU32BE(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  }
  return value;
}

// One byte inside the first slice's code pages, well after its headers.
std::optional<std::string> tampered(std::string bytes) {
  constexpr std::uint32_t kFatMagic = 0xcafebabe;
  if (bytes.size() < 28 || readU32BE(bytes, 0) != kFatMagic) return std::nullopt;
  const std::size_t firstSliceOffset = readU32BE(bytes, 8 + 8);
  const std::size_t victim = firstSliceOffset + 0x8000 + 17;
  if (victim >= bytes.size()) return std::nullopt;
  bytes[victim] = static_cast<char>(bytes[victim] ^ 0x5a);
  return bytes;
}

std::optional<std::string> programBytes(Program program) {
  switch (program) {
    case Program::kValid:
      return readHostFile(validator::testing::fixtureFile("sentry-cli-universal"));
    case Program::kTampered: {
      auto bytes = readHostFile(validator::testing::fixtureFile("sentry-cli-universal"));
      if (!bytes) return std::nullopt;
      return tampered(std::move(*bytes));
    }
    case Program::kUnsigned:
      return readHostFile(validator::testing::fixtureFile("7za-x86_64-unsigned"));
    case Program::kAdHoc:
      return readHostFile(validator::testing::fixtureFile("7za-arm64-adhoc"));
    case Program::kMissing:
      break;
  }
  return std::nullopt;
}

int levelOfLabel(std::string_view label) {
  if (label == "[INFO]") return validator::kZUNInfo;
  if (label == "[ERROR]") return validator::kZUNError;
  return 0;
}

// '<time> | [<LEVEL>] | c1 | c2 | c3 | <component> | d1 | d2 | <thread> | <message>'.
// A line without that shape continues the message before it (captured
// command output keeps its line breaks).
std::optional<LogLine> parseLogLine(std::string_view line) {
  constexpr std::string_view kSeparator = " | ";
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (int i = 0; i < 9; ++i) {
    const auto end = line.find(kSeparator, start);
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(line.substr(start, end - start));
    start = end + kSeparator.size();
  }
  const int level = levelOfLabel(fields[1]);
  if (level == 0 && !fields[1].starts_with("[")) return std::nullopt;
  return LogLine{level, std::string(fields[5]), std::string(line.substr(start))};
}

}  // namespace

std::unique_ptr<ValidatorScenario> ValidatorScenario::create(std::string* error) {
  const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
  if (binDir == nullptr) {
    *error = "VALIDATOR_BIN_DIR is not set (run through ctest)";
    return nullptr;
  }
  const auto paths = sandbox::ScenarioPaths::fromBuild(VALIDATOR_SOURCE_DIR, binDir, error);
  if (!paths) return nullptr;
  auto made = sandbox::Scenario::create(*paths, error);
  if (!made) return nullptr;
  auto scenario = std::unique_ptr<ValidatorScenario>(
      new ValidatorScenario(std::make_unique<sandbox::Scenario>(std::move(*made))));
  const auto program = readHostFile(std::string(binDir) + "/kem-validator-real-signer");
  if (!program || !scenario->sandbox().writeFile(kValidatorInSandbox, *program, 0755)) {
    *error = "cannot put kem-validator-real-signer into the sandbox";
    return nullptr;
  }
  return scenario;
}

bool ValidatorScenario::putProgram(const char* sandboxPath, Program program) {
  if (program == Program::kMissing) return true;
  const auto bytes = programBytes(program);
  return bytes && sandbox_->writeFile(sandboxPath, *bytes, 0755);
}

std::string ValidatorScenario::servicePlist(int variant) {
  sandbox::JobPlistFields fields;
  fields.label = validator::kServiceLabel;
  fields.programArguments = {kInstalledProgram};
  if (variant != 0) fields.programArguments.push_back("--variant=" + std::to_string(variant));
  return sandbox::jobPlistXml(fields);
}

bool ValidatorScenario::putFile(const char* sandboxPath, const std::string& content, mode_t mode,
                                uid_t uid) {
  return sandbox_->writeFile(sandboxPath, content, mode, uid);
}

bool ValidatorScenario::seedLoadedService() {
  return sandbox_->setKnobs(std::string("seed_job.system=") + validator::kServiceLabel +
                            ";pid=4242;path=" + kInstalledPlist + "\n");
}

bool ValidatorScenario::putLoadedValidService() {
  return sandbox_->makeFolder(kKemClientFolder) && sandbox_->makeFolder(kLaunchDaemons) &&
         putProgram(kInstalledProgram, Program::kValid) &&
         putFile(kInstalledPlist, servicePlist(), 0755) && seedLoadedService();
}

sandbox::CommandResult ValidatorScenario::runValidator(const std::string& arguments) {
  return sandbox_->run(std::string(kValidatorInSandbox) + " " + arguments);
}

namespace {

constexpr char kSimulatorJournal[] = "/var/tmp/launchd-sim/journal";
constexpr char kSimulatorFaults[] = "/var/tmp/launchd-sim/faults";

// The lines of a faults file that are not for `list`.
std::vector<std::string> faultsBesidesListing(const std::optional<std::string>& faults) {
  std::vector<std::string> kept;
  std::istringstream lines(faults.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" list ") == std::string::npos) kept.push_back(line);
  }
  return kept;
}

}  // namespace

std::vector<std::string> ValidatorScenario::changesOfADryRun(sandbox::CommandResult* dryRun) {
  const auto journalBefore = sandbox_->journal();
  const auto faultsBefore = faultsBesidesListing(sandbox_->readFile(kSimulatorFaults));
  const auto before =
      sandbox::WorldSnapshot::of(*sandbox_).without(kSimulatorJournal).without(kSimulatorFaults);

  *dryRun = runValidator("--dry-run -validator=e2e");

  auto changes = before.differencesTo(
      sandbox::WorldSnapshot::of(*sandbox_).without(kSimulatorJournal).without(kSimulatorFaults));
  const auto journalAfter = sandbox_->journal();
  const bool kept = journalAfter.size() >= journalBefore.size() &&
                    std::equal(journalBefore.begin(), journalBefore.end(), journalAfter.begin());
  if (!kept) changes.push_back("the simulator's journal lost or changed earlier calls");
  for (auto call = journalAfter.begin() + (kept ? journalBefore.size() : 0);
       call != journalAfter.end(); ++call) {
    if (call->euid != 0 || call->argv.size() != 2 || call->argv[1] != "list") {
      std::string line = "launchctl called as uid " + std::to_string(call->euid) + ":";
      for (const auto& word : call->argv) line += " " + word;
      changes.push_back(line);
    }
  }
  if (faultsBesidesListing(sandbox_->readFile(kSimulatorFaults)) != faultsBefore) {
    changes.push_back("a forced answer for load or unload was used up");
  }
  return changes;
}

std::vector<LogLine> ValidatorScenario::runLog() const {
  std::vector<LogLine> lines;
  const auto text = sandbox_->readFile(kRunLog);
  if (!text) return lines;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    if (auto parsed = parseLogLine(line)) {
      lines.push_back(std::move(*parsed));
    } else if (!lines.empty()) {
      lines.back().message += "\n" + std::string(line);
    }
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> ValidatorScenario::recordJson() const {
  const auto content = sandbox_->readFile(kRecordFile);
  if (!content) return std::nullopt;
  const auto stored = validator::readStoredRecord(*content);
  if (stored.error != validator::StoredRecordError::kNone) {
    return "not a record: " + *content;
  }
  return stored.json;
}

bool ValidatorScenario::serviceLoadedInSystemDomain() const {
  const auto table = sandbox_->jobTable("system");
  return table && table->find(validator::kServiceLabel) != nullptr;
}

void PrintTo(const LogLine& line, std::ostream* out) {
  *out << "[" << line.level << "] " << line.component << ": " << line.message;
}

std::vector<LogLine> linesAmong(const std::vector<LogLine>& lines,
                                const std::vector<std::string>& texts) {
  std::vector<LogLine> chosen;
  for (const auto& line : lines) {
    for (const auto& text : texts) {
      if (line.message == text) chosen.push_back(line);
    }
  }
  return chosen;
}

std::vector<std::string> commandsRun(const std::vector<LogLine>& lines) {
  std::vector<std::string> commands;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].message == "Terminal command launched") commands.push_back(lines[i + 1].message);
  }
  return commands;
}

}  // namespace validator_e2e
