// A launchd domain's job table and its file.
#pragma once

// One launchd domain's job table and its stored overrides, and the file form
// they are kept in (an XML property list):
//
//   { NextPid: int, Overrides: [ { Label, Disabled: bool } ],
//     Jobs: [ { Label, PlistPath, SnapshotHash, Program, ProgramArguments: [..],
//               RunAtLoad, KeepAlive, UserName, PID (absent when not running),
//               LastExitStatus, LoadedAt (seconds since 1970),
//               ListsUntilStarted, ListsUntilGone,
//               RunningProgramFile, RunningProgramHash, Started } ],
//     StaleSignatures: [ { Path, File } ] }   (absent in older tables: none)
//
// Jobs keep the order they were loaded in, as `launchctl list` shows them.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launchd_sim {

struct JobRecord {
  std::string label;
  std::string plistPath;  // resolved at load time
  std::string snapshotHash;
  std::string program;
  std::vector<std::string> programArguments;
  bool runAtLoad = false;
  bool keepAlive = false;
  std::string userName;
  std::optional<int64_t> pid;  // synthetic; unset when not running
  int64_t lastExitStatus = 0;  // negative: killed by that signal
  int64_t loadedAt = 0;
  // Lag knobs: how many more `list` calls show the pid as "-" although the
  // job runs, and how many still show a job that was unloaded (0: none).
  int64_t listsUntilStarted = 0;
  int64_t listsUntilGone = 0;
  // The program file the running instance was started from ("<dev>:<ino>",
  // empty when not running) and the SHA-256 of its bytes then: new bytes in
  // that same file are what poisons its cached code signature.
  std::string runningProgramFile;
  std::string runningProgramHash;
  // launchd has started the job, or tried to, since it was loaded: only
  // such a job is started again when it is kept alive.
  bool started = false;

  bool operator==(const JobRecord&) const = default;
};

struct DomainTable {
  std::vector<JobRecord> jobs;
  std::map<std::string, bool> disabledOverrides;  // label -> disabled
  int64_t nextPid = 0;                            // 0: not yet chosen
  // Program paths whose file ("<dev>:<ino>") was rewritten in place while a
  // job ran from it: every launch from that file is killed until the path
  // names another file.
  std::map<std::string, std::string> staleSignatures;

  const JobRecord* find(std::string_view label) const;
  // False when no job has that label.
  bool remove(std::string_view label);
  bool operator==(const DomainTable&) const = default;
};

// "system" for euid 0, else "user/<euid>".
std::string domainForEuid(uid_t euid);
// The uid whose domain it is: 0 for "system", N for "user/N"; nullopt for
// any other text.
std::optional<uid_t> domainUid(std::string_view domain);
// The domain's file name inside the state folder: "domain.system.plist",
// "domain.user.501.plist".
std::string domainFileName(std::string_view domain);

std::string serializeDomainTable(const DomainTable& table);
// An empty text is an empty table (a domain not used before); anything else
// that is not a table written by serializeDomainTable gives nullopt.
std::optional<DomainTable> parseDomainTable(std::string_view text);

}  // namespace launchd_sim
