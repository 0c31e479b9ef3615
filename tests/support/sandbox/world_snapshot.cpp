#include "tests/support/sandbox/world_snapshot.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/state_files.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

char typeOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  return '?';
}

std::map<std::string, std::string> extendedAttributesOf(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  const ssize_t listSize = llistxattr(path.c_str(), nullptr, 0);
  if (listSize <= 0) return attributes;
  std::string names(static_cast<std::size_t>(listSize), '\0');
  const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
  if (got <= 0) return attributes;
  names.resize(static_cast<std::size_t>(got));
  std::size_t start = 0;
  while (start < names.size()) {
    const std::string name = names.c_str() + start;
    start += name.size() + 1;
    const ssize_t valueSize = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(valueSize > 0 ? static_cast<std::size_t>(valueSize) : 0, '\0');
    if (valueSize > 0) {
      const ssize_t read = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      value.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    }
    attributes[name] = value;
  }
  return attributes;
}

WorldItem itemAt(const fs::path& path, const struct stat& status) {
  WorldItem item;
  item.type = typeOf(status.st_mode);
  item.mode = status.st_mode & 07777;
  item.uid = status.st_uid;
  item.gid = status.st_gid;
  item.inode = static_cast<std::int64_t>(status.st_ino);
  item.modifiedNs =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  item.extendedAttributes = extendedAttributesOf(path);
  if (item.type == 'f') {
    item.size = status.st_size;
    // Only a regular file is opened: a FIFO would wait for a writer.
    const auto bytes = launchd_sim::readWholeFile(path, nullptr);
    item.contentHash = bytes ? launchd_sim::sha256Hex(*bytes) : "(unreadable)";
  } else if (item.type == 'l') {
    item.size = status.st_size;
    std::error_code error;
    item.linkTarget = fs::read_symlink(path, error).string();
  }
  return item;
}

std::string describe(const WorldItem& item) {
  std::ostringstream text;
  text << item.type << " " << std::oct << item.mode << std::dec << " " << item.uid << ":"
       << item.gid;
  if (item.type == 'f') text << " " << item.size << " bytes sha256 " << item.contentHash;
  if (item.type == 'l') text << " -> " << item.linkTarget;
  for (const auto& [name, value] : item.extendedAttributes) {
    text << " xattr " << name << "=" << value.size() << " bytes";
  }
  return text.str();
}

// What differs between two items at one path, in words.
std::string differenceOf(const WorldItem& before, const WorldItem& after) {
  std::ostringstream text;
  const auto note = [&](bool differs, const char* what) {
    if (differs) text << (text.tellp() > 0 ? ", " : "") << what;
  };
  note(before.type != after.type, "type");
  note(before.mode != after.mode, "mode");
  note(before.uid != after.uid || before.gid != after.gid, "owner");
  note(before.size != after.size || before.contentHash != after.contentHash, "content");
  note(before.linkTarget != after.linkTarget, "link target");
  note(before.inode != after.inode, "inode (another item at the name)");
  note(before.modifiedNs != after.modifiedNs, "modification time");
  note(before.extendedAttributes != after.extendedAttributes, "extended attributes");
  return text.str() + ": " + describe(before) + " -> " + describe(after);
}

}  // namespace

WorldSnapshot WorldSnapshot::of(const Scenario& scenario) {
  WorldSnapshot snapshot;
  const fs::path& root = scenario.hostRoot();
  std::error_code error;
  // Links are listed, never followed: one may lead out of the sandbox.
  for (auto entry = fs::recursive_directory_iterator(root, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    struct stat status {};
    if (lstat(entry->path().c_str(), &status) != 0) continue;
    snapshot.items_["/" + entry->path().lexically_relative(root).string()] =
        itemAt(entry->path(), status);
  }
  if (error) snapshot.items_["(walk)"].linkTarget = "walk failed: " + error.message();
  return snapshot;
}

std::vector<std::string> WorldSnapshot::differencesTo(const WorldSnapshot& later) const {
  std::vector<std::string> differences;
  for (const auto& [path, item] : items_) {
    const auto found = later.items_.find(path);
    if (found == later.items_.end()) {
      differences.push_back(path + " removed: " + describe(item));
    } else if (!(found->second == item)) {
      differences.push_back(path + " changed " + differenceOf(item, found->second));
    }
  }
  for (const auto& [path, item] : later.items_) {
    if (!items_.contains(path)) differences.push_back(path + " added: " + describe(item));
  }
  return differences;
}

WorldSnapshot WorldSnapshot::without(std::string_view sandboxPath) const {
  WorldSnapshot copy = *this;
  copy.items_.erase(std::string(sandboxPath));
  return copy;
}

}  // namespace sandbox
