// The simulator's state folder and its files.
#pragma once

// The simulator's files, each read and changed only while its caller holds
// an exclusive flock on it. Like real launchd's, the state is root's: the
// state folder (0755) and what root's calls read are written by root alone,
// so that no user's line can steer a root call:
//
//   knobs                   the knobs (written by tests as root, read on every call)
//   faults                  the system domain's one-shot forced answers, first
//                           matching line wins:
//                           "<domain> <load|unload|list> <action>[,<count>]"
//   domain.system.plist     the system domain's job table (domain_table.h)
//   journal                 one JSON line per system-domain invocation (journal.h)
//
// A user domain's own files are in the folder "users" (1777, sticky like
// /tmp), each made and owned by that user and written by nobody else:
// "domain.user.<uid>.plist", "faults.user.<uid>", "journal.user.<uid>". A file
// owned by anyone but root and the domain's user, or that the group or others
// may write, is refused. Files are opened without O_CREAT when they exist,
// because the kernel's protected_regular rule refuses even root an O_CREAT
// open of another user's file in a sticky folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/launchd-sim/journal.h"

namespace launchd_sim {

// The state folder inside the sandbox; LAUNCHD_SIM_STATE_DIR overrides it for
// direct calls (sudo drops it, which is why the default is fixed).
inline constexpr std::string_view kDefaultStateDir = "/var/tmp/launchd-sim";

// An open, exclusively locked file. Moves only; closing releases the lock.
class LockedFile {
 public:
  // Opens (creating with `mode` less any group or world write bit when
  // missing) and locks `path`. Refused: a symlink, anything but a regular
  // file, a file owned by neither root nor `owner`, a file the group or
  // others may write. nullopt with `error` set on failure.
  static std::optional<LockedFile> open(const std::filesystem::path& path, mode_t mode,
                                        std::string* error, uid_t owner = 0);
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  // The whole content; nullopt on a read error.
  std::optional<std::string> readAll() const;
  // Replaces the whole content; false on a write error.
  bool replace(std::string_view content) const;
  // Appends at the end; false on a write error.
  bool append(std::string_view content) const;
  // True when this call created the file.
  bool created() const { return created_; }

 private:
  LockedFile(int fd, bool created) : fd_(fd), created_(created) {}
  int fd_ = -1;
  bool created_ = false;
};

// Reads a whole file without locking (the knobs file is only ever replaced
// by tests between calls). nullopt when it cannot be read; `missing` tells
// whether it simply does not exist.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, bool* missing);

// Reads a whole state file that steers calls (the knobs): only when it is a
// regular file (no link followed) owned by root or `owner` that neither the
// group nor others may write. nullopt otherwise, with `error` set, or with
// `missing` set when it does not exist.
std::optional<std::string> readTrustedFile(const std::filesystem::path& path, uid_t owner,
                                           bool* missing, std::string* error);

// Makes the state folder (0755) and its "users" folder (1777) when they do
// not exist; the state folder's parent must. Refuses a state folder owned by
// neither root nor `owner` or that the group or others may write, and a
// "users" folder of another owner, or one that others may write but that is
// not sticky.
bool ensureStateDir(const std::filesystem::path& dir, std::string* error, uid_t owner = 0);

// Where a domain's files are (see the top of this file): the system
// domain's in the state folder, a user domain's in its "users" folder.
std::filesystem::path domainTablePath(const std::filesystem::path& stateDir,
                                      std::string_view domain);
std::filesystem::path domainFaultsPath(const std::filesystem::path& stateDir,
                                       std::string_view domain);
std::filesystem::path domainJournalPath(const std::filesystem::path& stateDir,
                                        std::string_view domain);

// Every domain's journal lines, oldest first. A journal is believed only as
// far as its domain's user (or root) alone could have written it: a file
// that anyone else could write is skipped, and so is a line about a call of
// another uid or domain than the file's.
std::vector<JournalEntry> readJournals(const std::filesystem::path& stateDir);

}  // namespace launchd_sim
