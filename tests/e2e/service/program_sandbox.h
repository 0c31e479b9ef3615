// A sandbox scenario that can run the validator and the service probe: both
// are copied from the build into the sandbox's /run/bin, because the
// sandbox sees nothing of the build folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runlog/run_log.h"
#include "runlog/testing/captured_run_log.h"
#include "service/launch_control.h"
#include "tests/e2e/launchd-sim/sandbox_fixture.h"
#include "vocabulary/constants.h"

namespace service_e2e {

inline const std::string kRunLog = kRunLogPath;
inline const std::string kPlistPath =
    std::string(validator::kLaunchDaemonsFolder) + "/" + validator::kServicePlistFileName;
inline const std::string kLabel = validator::kServiceLabel;
inline const std::string kListAsRoot = "sudo launchctl list | grep " + kLabel;
inline const std::string kChownToRoot = "sudo chown -R root " + kPlistPath;
inline const std::string kLoad = "sudo launchctl load -wF " + kPlistPath;
inline const std::string kUnload = "sudo launchctl unload -wF " + kPlistPath;
inline const std::string kListAsUser = "launchctl list | grep " + kLabel;
inline const std::string kUnloadAsUser = "launchctl unload -wF " + kPlistPath;

using Messages = std::vector<std::string>;

// The run-log lines of one command: the runners log these first.
inline Messages launched(const std::string& commandLine) {
  return {"Terminal command launched", commandLine};
}
// A job row of launchctl's list, as the run log shows it after
// normalisedMessages.
inline const std::string kJobRow = "<job row>";
// A listing that printed nothing logs an empty line; one that printed a job
// row logs that row and, because the row ends in a line break, an empty line.
inline Messages listed(const std::string& commandLine, bool found) {
  Messages messages = {"Terminal command launched", commandLine, "Terminal result recieved"};
  if (found) messages.push_back(kJobRow);
  messages.push_back("");
  return messages;
}
inline Messages joined(std::initializer_list<Messages> parts) {
  Messages all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// The same listing `times` times over.
inline Messages listedTimes(const std::string& commandLine, bool found, std::size_t times) {
  Messages all;
  for (std::size_t i = 0; i < times; ++i) {
    const Messages one = listed(commandLine, found);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}
// How many listings an unload that never shows as done is confirmed with:
// one at once and one after each pause.
inline std::size_t allConfirmingListings() { return 1 + validator::unloadListingWaits().size(); }

class ProgramSandboxTest : public sandbox_e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (HasFatalFailure()) return;
    installProgram("kem-validator");
    installProgram("service-probe");
    ASSERT_TRUE(scenario().makeFolder(validator::kLaunchDaemonsFolder));
  }

  void installProgram(const std::string& name) {
    const std::string hostPath = std::string(std::getenv("VALIDATOR_BIN_DIR")) + "/" + name;
    std::ifstream in(hostPath, std::ios::binary);
    ASSERT_TRUE(in) << hostPath;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(scenario().writeFile("/run/bin/" + name, bytes, 0755));
  }

  sandbox::CommandResult probe(const std::string& operation,
                               sandbox::Identity as = sandbox::Identity::root()) {
    return scenario().run("/run/bin/service-probe " + operation, as);
  }

  // The service's plist: root-owned 0644, a program that exists.
  void writeServicePlist(mode_t mode = 0644, uid_t owner = 0) {
    ASSERT_TRUE(scenario().writeFile(
        kPlistPath, sandbox::jobPlistXml({kLabel, {"/bin/true"}, true, false}), mode, owner));
  }

  std::vector<runlog::testing::RecordLine> runLogRecords() {
    std::vector<runlog::testing::RecordLine> records;
    const std::string text = scenario().readFile(kRunLog).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
      records.push_back(runlog::testing::parseRecordLine(line));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return records;
  }
  // The messages of the run log, every job row of a listing (pid and
  // status vary) replaced by kJobRow.
  Messages runLogMessages() {
    Messages messages;
    for (const auto& record : runLogRecords()) {
      const bool jobRow =
          record.message.find('\t') != std::string::npos && record.message.ends_with(kLabel);
      messages.push_back(jobRow ? kJobRow : record.message);
    }
    return messages;
  }
  // Which euids ran launchctl, in order, and with which subcommand.
  std::vector<std::string> launchctlCalls() {
    std::vector<std::string> calls;
    for (const auto& entry : scenario().journal()) {
      calls.push_back(std::to_string(entry.euid) + " " +
                      (entry.argv.size() > 1 ? entry.argv[1] : std::string()));
    }
    return calls;
  }
  bool domainHasJob(const std::string& domain) {
    const auto table = scenario().jobTable(domain);
    return table && table->find(kLabel) != nullptr;
  }
};

}  // namespace service_e2e
