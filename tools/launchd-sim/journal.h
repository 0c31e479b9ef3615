// The simulator's journal of calls.
#pragma once

// The journal: one JSON object per line and per launchctl invocation, so that
// tests read what each call saw and did instead of scraping output:
//
//   {"euid":0,"profile":"P5","domain":"system","argv":["launchctl","list"],
//    "stdout":"...","stderr":"...","exit":0,"changes":["added system com.x"],
//    "at":1766700000123456789}
//
// Each domain has a journal of its own (state_files.h), so "at" (the wall
// clock in nanoseconds) is what puts the lines of several in order.
//
// `changes` lists every change to a job table or override, in order:
// "added <domain> <label>", "removed <domain> <label>",
// "override <domain> <label> disabled|enabled", "seeded <domain> <label>",
// "leaving <domain> <label>" (unloaded, but lingering under unload_lag),
// "refused quarantined program <domain> <label>" (not started),
// "refused quarantined plist <domain> <path>", "refused btm disabled
// <domain> <label>" (not loaded), "respawned <domain> <label>" (a KeepAlive
// job started after all), "btm notify <path>" (a Background Items Added
// notice), and the stale-signature marks of launchctl.cpp.

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launchd_sim {

struct JournalEntry {
  uid_t euid = 0;
  std::string profile;
  std::string domain;
  std::vector<std::string> argv;
  std::string stdoutText;
  std::string stderrText;
  int exitStatus = 0;
  std::vector<std::string> changes;
  int64_t atNanoseconds = 0;

  bool operator==(const JournalEntry&) const = default;
};

// The entry as one line, with its line break.
std::string formatJournalLine(const JournalEntry& entry);
// nullopt for a line that formatJournalLine did not write.
std::optional<JournalEntry> parseJournalLine(std::string_view line);
// Every line of a journal file; lines that do not parse are skipped and
// counted in `badLines` when given.
std::vector<JournalEntry> parseJournal(std::string_view text, size_t* badLines = nullptr);

}  // namespace launchd_sim
