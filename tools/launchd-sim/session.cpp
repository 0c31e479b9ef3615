#include "tools/launchd-sim/session.h"

#include <sys/stat.h>

#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/state_files.h"
#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

constexpr int64_t kFirstPid = 400;

}  // namespace

void Session::printErr(const std::vector<std::string>& lines) { err += joinLines(lines); }

std::string usageText(std::string_view subcommand) {
  if (subcommand == "list") return "Usage: launchctl list [label]\n";
  return "Usage: launchctl " + std::string(subcommand) + " [-wF] <service-path> ...\n";
}

int64_t takePid(DomainTable& table) {
  if (table.nextPid < kFirstPid) table.nextPid = kFirstPid;
  return table.nextPid++;
}

void setOverride(Session& session, const std::string& label, bool disabled) {
  const auto it = session.table.disabledOverrides.find(label);
  if (it != session.table.disabledOverrides.end() && it->second == disabled) return;
  session.table.disabledOverrides[label] = disabled;
  session.changes.push_back("override " + session.domain + " " + label + " " +
                            (disabled ? "disabled" : "enabled"));
}

std::string fileIdentity(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string contentHash(const std::string& path) {
  bool missing = false;
  const auto bytes = readWholeFile(path, &missing);
  return bytes ? sha256Hex(*bytes) : std::string();
}

}  // namespace launchd_sim
