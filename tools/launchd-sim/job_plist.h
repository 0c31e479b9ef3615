// Reading a job's property list as launchd does: XML or binary only, a
// dictionary at the top, `Label` a non-empty string.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launchd_sim {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
// Owns a libplist node tree.
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// Parses XML (with or without the declaration) or binary ("bplist00") bytes;
// null for anything else, JSON and old-style ASCII plists included.
PlistPtr parsePlistBytes(std::string_view bytes);

// The node's text when it is a string without NUL bytes; nullopt otherwise.
// (libplist 2.2 aborts when asked for a copy of a string that holds a NUL.)
std::optional<std::string> plistString(plist_t node);

// The parts of a job definition the simulator keeps.
struct JobDefinition {
  std::string label;
  std::string program;                        // `Program`, empty when absent
  std::vector<std::string> programArguments;  // `ProgramArguments`
  bool runAtLoad = false;
  bool keepAlive = false;  // true also for a KeepAlive dictionary
  bool disabled = false;   // the `Disabled` key
  std::string userName;
  std::string snapshotHash;  // SHA-256 (hex) of the file's bytes as loaded

  bool hasProgram() const { return !program.empty() || !programArguments.empty(); }
  // `Program`, else the first argument; empty when there is neither.
  std::string executablePath() const;
};

enum class JobPlistProblem { kInvalid, kNoLabel };

struct JobPlistResult {
  std::optional<JobDefinition> job;  // set when problem is unset
  std::optional<JobPlistProblem> problem;
};

JobPlistResult parseJobPlist(std::string_view bytes);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace launchd_sim
