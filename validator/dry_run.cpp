#include "validator/dry_run.h"

#include <cstdio>
#include <string_view>

#include "service/install_locations.h"
#include "service/launch_control.h"
#include "service/restart_marker.h"
#include "validator/analytics/record_text.h"
#include "validator/service_environment.h"
#include "vocabulary/run_log_levels.h"

namespace validator {

namespace {

std::string yesNo(bool answer) { return answer ? "yes" : "no"; }

std::string hookCheckText(int check) {
  switch (check) {
    case 0:
      return "0 (usable)";
    case 1:
      return "1 (its plist missing or not trusted)";
    default:
      return std::to_string(check) + " (its program missing, not trusted or not validly signed)";
  }
}

// Asks `queries` and answers as they do; notes every change and answers it
// as done. A change never reaches `queries`, so what they look at stays as
// it was for the whole run.
class LookingOnly final : public WorkflowPrimitives {
 public:
  LookingOnly(WorkflowPrimitives& queries, DryRunReport& report)
      : queries_(queries), report_(report) {}

  bool serviceExecutableExists() override {
    return fact("installed program present", queries_.serviceExecutableExists());
  }
  bool serviceFoldersNeedTakingBack() override {
    return fact(
        "a folder of the product's own (Tarvo, KemClient) others may change, or not a folder",
        queries_.serviceFoldersNeedTakingBack());
  }
  bool staleTemporariesPresent() override {
    return fact("temporaries a killed run left beside the service's files",
                queries_.staleTemporariesPresent());
  }
  void removeStaleTemporaries() override {
    (void)change("remove the temporaries a killed run left",
                 {"remove root's regular files named .<name>.<16 hex digits> (or "
                  "<name>.<6 letters or digits>) beside " +
                  getServiceExecutablePath() + ", " + getKemClientFolderPath() + "/" +
                  kAnalyticsFileName + " and " + getServicePlistPath()});
  }
  bool takeBackServiceFolders() override {
    // The take-back moves suspect entries aside and may make new folders:
    // the program and the hook package are then judged in another world.
    report_.caveats.push_back(
        "the run takes the product's own folders back before it judges the program and the "
        "hook package; the answers here are about those folders as they are now, so the run may "
        "take another path than this one");
    return change("take back the product's own folders",
                  {"chown root, chmod go-w (a link or other item replaced by a new folder) on the "
                   "way to " +
                       getKemClientFolderPath(),
                   "move out of the way what is at " + getServiceExecutablePath() + " and " +
                       getKemClientFolderPath() + "/" + kAnalyticsFileName +
                       " unless it is a regular file of root's closed to others"}) == 0;
  }
  bool serviceExecutableInOrder() override {
    return fact("installed program in order as a file (root's alone, no quarantine)",
                queries_.serviceExecutableInOrder());
  }
  bool serviceExecutableSigned() override {
    return fact("installed program validly signed by an accepted signer",
                queries_.serviceExecutableSigned());
  }
  int checkCustomHookPackage() override {
    const int check = queries_.checkCustomHookPackage();
    report_.facts.push_back({"custom hook package check", hookCheckText(check)});
    return check;
  }
  bool isServiceUnloaded() override {
    const bool unloaded = queries_.isServiceUnloaded();
    report_.facts.push_back(
        {"root's launchd lists the service (" + serviceListingCommand() + ")", yesNo(!unloaded)});
    return unloaded;
  }
  bool kemClientFolderExists() override {
    return fact("KemClient folder exists", queries_.kemClientFolderExists());
  }
  int plistDiffersFromHook() override {
    const int differs = queries_.plistDiffersFromHook();
    report_.facts.push_back(
        {"installed plist missing or not the hook package's", yesNo(differs != 0)});
    return differs;
  }
  bool plistLacksRequiredPermissions() override {
    return fact("installed plist lacks a permission bit launchd needs",
                queries_.plistLacksRequiredPermissions());
  }
  bool plistWritableByGroupOrOthers() override {
    return fact("installed plist writable by group or others",
                queries_.plistWritableByGroupOrOthers());
  }

  RunResult loadService() override {
    return change("load the service",
                  {plistOwnerCommand(), loadServiceCommand(), serviceListingCommand()});
  }
  RunResult unloadService() override {
    return change("unload the service",
                  {unloadServiceCommand(), serviceListingCommand() + " (until the job is gone)"});
  }
  RunResult kickstartService() override {
    return change("restart the service's job from the program now installed", {kickstartCommand()});
  }
  bool restartPending() override {
    return fact("a replaced program not yet followed by a restart of the job",
                queries_.restartPending());
  }
  bool markRestartPending() override {
    return change("note that the job must be restarted",
                  {"create " + getKemClientFolderPath() + "/" + kRestartPendingName}) == 0;
  }
  void clearRestartPending() override {
    (void)change("remove the note that the job must be restarted",
                 {"remove " + getKemClientFolderPath() + "/" + kRestartPendingName});
  }
  RunResult createKemClientFolder() override {
    return change("create the KemClient folder", {"mkdir " + getKemClientFolderPath()});
  }
  RunResult replacePlistFromHook() override {
    return change("replace the installed plist with the hook package's",
                  {"copy " + getCustomHookPlistPath() + " to " + getServicePlistPath()});
  }
  RunResult restorePlistPermissions() override {
    return change("restore the installed plist's permissions",
                  {"chmod " + modeText(kInstalledPlistMode) + " " + getServicePlistPath()});
  }
  RunResult reinstallFromCustomHook() override {
    return change("reinstall the service from the custom hook package",
                  {"copy " + getCustomHookServicePath() + " to " + getServiceExecutablePath(),
                   "copy " + getCustomHookPlistPath() + " to " + getServicePlistPath() +
                       " (unless it is the hook package's already and root's alone)"});
  }

  void writeAnalyticsRecord(const ValidatorAnalytics& analytics) override {
    report_.record = analytics;
  }
  void logLine(int level, std::string_view text) override {
    report_.lines.push_back({level, std::string(text)});
  }

 private:
  static std::string modeText(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
  }
  bool fact(const char* question, bool answer) {
    report_.facts.push_back({question, yesNo(answer)});
    return answer;
  }
  RunResult change(const char* what, std::vector<std::string> details) {
    report_.steps.push_back({what, std::move(details)});
    return 0;
  }

  WorkflowPrimitives& queries_;
  DryRunReport& report_;
};

void appendLine(std::string& text, std::string_view indent, std::string_view line) {
  text.append(indent);
  text.append(line);
  text += '\n';
}

}  // namespace

DryRunReport dryRunWorkflow(const std::string& validatorValue, WorkflowPrimitives& queries) {
  DryRunReport report;
  LookingOnly lookingOnly(queries, report);
  report.result = runValidatorWorkflowCatchingPipeError(validatorValue, lookingOnly);
  if (report.record) {
    report.steps.push_back({"write the analytics record", {getAnalyticsFilePath()}});
  }
  // The run's last step, whatever the workflow did.
  report.steps.push_back(
      {"as uid 1, unload a user-level copy of the service when one is listed",
       {userLevelListingCommand(), userLevelUnloadCommand() + " (when listed)"}});
  return report;
}

std::string formatDryRunReport(const DryRunReport& report) {
  std::string text = "Dry run: nothing was changed, logged or recorded.\n\nThe run would find:\n";
  for (const auto& fact : report.facts) appendLine(text, "  ", fact.question + ": " + fact.answer);
  text += "\nThe run would log (its own lines):\n";
  if (report.lines.empty()) appendLine(text, "  ", "nothing");
  for (const auto& line : report.lines) {
    appendLine(text, "  ", (line.level == kZUNError ? "[ERROR] " : "[INFO] ") + line.text);
  }
  text += "\nThe run would change:\n";
  if (report.steps.empty()) appendLine(text, "  ", "nothing");
  int number = 0;
  for (const auto& step : report.steps) {
    appendLine(text, "  ", std::to_string(++number) + ". " + step.change);
    for (const auto& detail : step.details) appendLine(text, "       ", detail);
  }
  if (!report.caveats.empty()) {
    text += "\nThe run may differ:\n";
    for (const auto& caveat : report.caveats) appendLine(text, "  ", caveat);
  }
  text += "\nThe run would record:\n";
  appendLine(text, "  ", report.record ? analyticsJson(*report.record) : "nothing");
  text += "\nRun result: " + std::to_string(report.result) + "\n";
  return text;
}

}  // namespace validator
