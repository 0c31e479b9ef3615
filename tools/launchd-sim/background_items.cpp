#include "tools/launchd-sim/background_items.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/state_files.h"
#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

// What it saw is kept in the state folder's "btm" file ("<path>\t<ino>:<sha256>"
// lines, the part after the tab empty for a program named but absent); the
// first look only takes note. A file renamed over another counts as new even
// with the same bytes; a removed file is no notice, nor is a program that was
// there before and is only now named by a plist (that plist's own notice is
// the item's).
using BackgroundItems = std::map<std::string, std::string>;

// The inode without its device: a sandbox may show the same file system
// under another device number from one call to the next.
// Only a regular file is read: a FIFO would wait for a writer for ever.
std::string itemFingerprint(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return std::to_string(info.st_ino) + ":" + contentHash(path);
}

BackgroundItems currentBackgroundItems(const Session& session) {
  BackgroundItems items;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(session.caller.launchDaemonsDir, error), end;
       !error && entry != end; entry.increment(error)) {
    if (!entry->is_regular_file(error)) continue;
    const std::string plist = entry->path().string();
    items[plist] = itemFingerprint(plist);
    if (items[plist].empty()) continue;
    bool missing = false;
    const auto bytes = readWholeFile(plist, &missing);
    const auto parsed = bytes ? parseJobPlist(*bytes) : JobPlistResult{};
    if (!parsed.job) continue;
    const std::string program = parsed.job->executablePath();
    if (program.empty() || program.front() != '/') continue;
    items[program] = itemFingerprint(program);
  }
  return items;
}

BackgroundItems parseBackgroundItems(std::string_view text) {
  BackgroundItems items;
  for (const std::string_view line : splitLines(text)) {
    const auto pair = splitOnce(line, '\t');
    if (pair) items[std::string(pair->first)] = std::string(pair->second);
  }
  return items;
}

}  // namespace

// Only calls as root look: the record of what was seen is root's.
void noticeBackgroundItems(Session& session) {
  if (!session.asRoot() || !notifiesBackgroundItems(session.knobs)) return;
  const auto file = LockedFile::open(session.caller.stateDir / "btm", 0644, nullptr);
  const auto text = file ? file->readAll() : std::nullopt;
  if (!text) return;
  const BackgroundItems seen = parseBackgroundItems(*text);
  const BackgroundItems now = currentBackgroundItems(session);
  std::string record;
  for (const auto& [path, fingerprint] : now) {
    record += path + "\t" + fingerprint + "\n";
    if (file->created() || fingerprint.empty()) continue;
    const auto before = seen.find(path);
    const bool isPlist =
        std::filesystem::path(path).parent_path() == session.caller.launchDaemonsDir;
    const bool noticed = before == seen.end() ? isPlist : before->second != fingerprint;
    if (noticed) session.changes.push_back("btm notify " + path);
  }
  if (record != *text) (void)file->replace(record);
}

}  // namespace launchd_sim
