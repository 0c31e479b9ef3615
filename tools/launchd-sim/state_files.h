// The simulator's state folder and its files.
#pragma once

// The simulator's files in its state folder, each read and changed only while
// its caller holds an exclusive flock on it:
//
//   knobs                   the knobs (written by tests, read on every call)
//   faults                  one-shot forced answers, first matching line wins:
//                           "<domain> <load|unload|list> <action>[,<count>]"
//   domain.<name>.plist     one job table per domain (domain_table.h)
//   journal                 one JSON line per invocation (journal.h)
//
// The folder is shared by root and other uids (mode 1777). Files are opened
// without O_CREAT when they exist, because the kernel's protected_regular rule
// refuses even root an O_CREAT open of another user's file in a sticky folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launchd_sim {

// The state folder inside the sandbox; LAUNCHD_SIM_STATE_DIR overrides it for
// direct calls (sudo drops it, which is why the default is fixed).
inline constexpr std::string_view kDefaultStateDir = "/var/tmp/launchd-sim";

// An open, exclusively locked file. Moves only; closing releases the lock.
class LockedFile {
 public:
  // Opens (creating with `mode` when missing) and locks `path`. Symlinks are
  // refused. nullopt with `error` set on failure.
  static std::optional<LockedFile> open(const std::filesystem::path& path, mode_t mode,
                                        std::string* error);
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

// Makes the state folder (mode 1777) when it does not exist; its parent must.
bool ensureStateDir(const std::filesystem::path& dir, std::string* error);

}  // namespace launchd_sim
