// The sandbox scenario library.
#pragma once

// A sandbox scenario: one fresh host folder that becomes the sandbox's
// writable world (its /Library, /tmp, /var with the launchd simulator's state,
// /run and the console user's home), helpers to prepare files and launchd
// state in it, a way to run shell commands in the sandbox as root or as
// another uid, and readers for what the run left behind.
//
// Shared by the end-to-end tests and the demo, so it depends on no test
// framework: every call reports failure through its result.
//
//   auto scenario = sandbox::Scenario::create(paths, &error);
//   scenario->writeFile("/Library/LaunchDaemons/x.plist", xml, 0644);
//   scenario->setKnobs("profile=P2\n");
//   auto result = scenario->run("sudo launchctl list | grep x");
//   auto jobs = scenario->jobTable("system");
//
// Needs root (the sandbox runs its command as root).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/journal.h"

namespace sandbox {

// Where the sandbox entry point and the simulator are.
struct ScenarioPaths {
  std::filesystem::path runInSandbox;  // tools/sandbox/run-in-sandbox
  std::filesystem::path launchctl;     // <bin>/launchd-sim/launchctl

  // From the source folder and the bin folder of a build; nullopt with
  // `error` set when either file is missing.
  static std::optional<ScenarioPaths> fromBuild(const std::filesystem::path& sourceDir,
                                                const std::filesystem::path& binDir,
                                                std::string* error);
};

struct CommandResult {
  // The exit status; 128 + N when killed by signal N; -1 when it could not run.
  int exitStatus = -1;
  std::string stdoutText;
  std::string stderrText;
};

// Whom a command runs as inside the sandbox. Anyone but root is reached with
// setpriv: `--reuid --regid --clear-groups` for a plain user, or `--reuid`
// alone for a root process that called setuid() and kept its groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool changeGroups = true;
  static Identity root() { return {0, 0, true}; }
  // What a root process is after setuid(uid): gid 0 and root's groups kept.
  static Identity afterSetuid(uid_t uid) { return {uid, 0, false}; }
};

struct FileFacts {
  mode_t mode = 0;  // permission bits only (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  bool isSymlink = false;
  bool isDirectory = false;
};

// The few keys a test's job property list needs; written as XML by libplist.
struct JobPlistFields {
  std::string label;
  std::vector<std::string> programArguments;
  bool runAtLoad = true;
  bool keepAlive = false;
};
std::string jobPlistXml(const JobPlistFields& fields);

class Scenario {
 public:
  // Makes a fresh host folder (under /tmp) for one scenario.
  static std::optional<Scenario> create(const ScenarioPaths& paths, std::string* error);
  Scenario(Scenario&& other) noexcept;
  Scenario& operator=(Scenario&&) = delete;
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;
  // Removes the host folder and everything in it.
  ~Scenario();

  const std::filesystem::path& hostRoot() const { return hostRoot_; }
  // The host path behind a sandbox path below /Library, /tmp, /var or /run,
  // or below the console user's home; nullopt for any other path (those are
  // the host's own, read-only, or the sandbox's throw-away root).
  std::optional<std::filesystem::path> hostPathOf(std::string_view sandboxPath) const;

  // Preparing files. Parent folders are made (root, 0755) when missing. All
  // return false when the path cannot be mapped or the call fails. A path
  // that would pass through a symlink is refused (on the host it could lead
  // out of the scenario's folder); so are reads and writes of a symlink.
  bool writeFile(std::string_view sandboxPath, std::string_view content, mode_t mode = 0644,
                 uid_t uid = 0, gid_t gid = 0) const;
  bool makeFolder(std::string_view sandboxPath, mode_t mode = 0755, uid_t uid = 0,
                  gid_t gid = 0) const;
  bool makeSymlink(std::string_view sandboxPath, std::string_view target) const;
  bool setExtendedAttribute(std::string_view sandboxPath, std::string_view name,
                            std::string_view value) const;
  bool removePath(std::string_view sandboxPath) const;

  // Reading back. readFile reads plain files only: nullopt for anything else.
  std::optional<std::string> readFile(std::string_view sandboxPath) const;
  // lstat of the path; nullopt when it does not exist.
  std::optional<FileFacts> fileFacts(std::string_view sandboxPath) const;
  std::optional<std::string> extendedAttribute(std::string_view sandboxPath,
                                               std::string_view name) const;

  // The launchd simulator's state (root's, as launchd's is; each user
  // domain's files that user's own: tools/launchd-sim/state_files.h).
  bool setKnobs(std::string_view knobsText) const;
  // Appends one-shot lines "<domain> <load|unload|list> <action>[,<count>]",
  // each to its domain's own faults file (a user domain's made that user's).
  bool addFaults(std::string_view faultLines) const;
  // Every journal line so far, of every domain, oldest first; lines that
  // someone else than the domain's user (or root) could have written are
  // left out.
  std::vector<launchd_sim::JournalEntry> journal() const;
  // "system" or "user/<uid>"; an empty table when the domain was never used,
  // nullopt when its file is unreadable.
  std::optional<launchd_sim::DomainTable> jobTable(std::string_view domain) const;

  // Sandbox set-up for the following runs.
  // Makes an existing folder or file (below /Library, /tmp, /var, /run)
  // read-only inside the sandbox, for failure injection.
  void bindReadOnly(std::string_view sandboxPath);
  // /dev/console owned by `uid`, and its home at `home` inside (kept in the
  // host folder's "home").
  void setConsoleUser(uid_t uid, std::string home);

  // Runs `shellCommand` with `sh -c` in the sandbox.
  CommandResult run(std::string_view shellCommand, Identity as = Identity::root()) const;

 private:
  Scenario(ScenarioPaths paths, std::filesystem::path hostRoot);

  // hostPathOf, refusing a path that is itself a symlink.
  std::optional<std::filesystem::path> hostFileOf(std::string_view sandboxPath) const;

  ScenarioPaths paths_;
  std::filesystem::path hostRoot_;
  std::vector<std::string> readOnlyBinds_;
  std::optional<std::pair<uid_t, std::string>> consoleUser_;
};

// Runs `argv` (no shell) and collects both output streams.
CommandResult runProcess(const std::vector<std::string>& argv);

}  // namespace sandbox
