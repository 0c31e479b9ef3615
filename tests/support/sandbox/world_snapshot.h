// The whole writable world of a sandbox scenario at one moment: every item
// below its /Library, /tmp, /var (the launchd simulator's state with it),
// /run and the console user's home, as far as a program inside could change
// it. Two snapshots compare item by item, so a test can show that a program
// changed nothing, or exactly what it changed.
//
//   const auto before = sandbox::WorldSnapshot::of(scenario);
//   scenario.run("...");
//   EXPECT_EQ(before.differencesTo(sandbox::WorldSnapshot::of(scenario)), {});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox/scenario.h"

namespace sandbox {

// One item as lstat and its extended attributes tell it; never followed
// when it is a link.
struct WorldItem {
  char type = '?';  // 'f' file, 'd' folder, 'l' link, 'p' FIFO, 's' socket, 'c'/'b' device
  mode_t mode = 0;  // permission bits, set-id and sticky bits (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t size = 0;    // of a file or a link; 0 for anything else
  std::string contentHash;  // lower-case hex SHA-256 of a file's bytes
  std::string linkTarget;   // what a link says
  std::int64_t inode = 0;   // another file renamed over the name is a change too
  std::int64_t modifiedNs = 0;
  std::map<std::string, std::string> extendedAttributes;

  bool operator==(const WorldItem&) const = default;
};

class WorldSnapshot {
 public:
  // Every item in the scenario's host folder, by its path inside the
  // sandbox ("/home/..." for the console user's home, wherever the sandbox
  // puts it).
  static WorldSnapshot of(const Scenario& scenario);

  const std::map<std::string, WorldItem>& items() const { return items_; }

  // One line per item that appeared, disappeared or differs in `later`,
  // naming the item and what differs; empty when the worlds are the same.
  std::vector<std::string> differencesTo(const WorldSnapshot& later) const;

  // The same world without the item at `sandboxPath`: for a file a test
  // judges on its own (a journal that a permitted call appends to).
  WorldSnapshot without(std::string_view sandboxPath) const;

 private:
  std::map<std::string, WorldItem> items_;
};

}  // namespace sandbox
