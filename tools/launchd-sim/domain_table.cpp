#include "tools/launchd-sim/domain_table.h"

#include <algorithm>
#include <limits>

#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

void setString(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void setInteger(plist_t dict, const char* key, int64_t value) {
  // libplist keeps integers as 64-bit patterns; negative values round-trip.
  plist_dict_set_item(dict, key, plist_new_uint(static_cast<uint64_t>(value)));
}

plist_t jobNode(const JobRecord& job) {
  plist_t dict = plist_new_dict();
  setString(dict, "Label", job.label);
  setString(dict, "PlistPath", job.plistPath);
  setString(dict, "SnapshotHash", job.snapshotHash);
  setString(dict, "Program", job.program);
  plist_t arguments = plist_new_array();
  for (const auto& argument : job.programArguments) {
    plist_array_append_item(arguments, plist_new_string(argument.c_str()));
  }
  plist_dict_set_item(dict, "ProgramArguments", arguments);
  plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(job.runAtLoad));
  plist_dict_set_item(dict, "KeepAlive", plist_new_bool(job.keepAlive));
  setString(dict, "UserName", job.userName);
  if (job.pid) setInteger(dict, "PID", *job.pid);
  setInteger(dict, "LastExitStatus", job.lastExitStatus);
  setInteger(dict, "LoadedAt", job.loadedAt);
  setInteger(dict, "ListsUntilStarted", job.listsUntilStarted);
  setInteger(dict, "ListsUntilGone", job.listsUntilGone);
  setString(dict, "RunningProgramFile", job.runningProgramFile);
  setString(dict, "RunningProgramHash", job.runningProgramHash);
  plist_dict_set_item(dict, "Started", plist_new_bool(job.started));
  return dict;
}

bool readString(plist_t dict, const char* key, std::string& out) {
  auto value = plistString(plist_dict_get_item(dict, key));
  if (value) out = std::move(*value);
  return value.has_value();
}

std::optional<int64_t> readInteger(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return static_cast<int64_t>(value);
}

bool readBool(plist_t dict, const char* key, bool& out) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  out = value != 0;
  return true;
}

std::optional<JobRecord> readJob(plist_t dict) {
  JobRecord job;
  if (plist_get_node_type(dict) != PLIST_DICT || !readString(dict, "Label", job.label) ||
      !readString(dict, "PlistPath", job.plistPath) ||
      !readString(dict, "SnapshotHash", job.snapshotHash) ||
      !readString(dict, "Program", job.program) || !readBool(dict, "RunAtLoad", job.runAtLoad) ||
      !readBool(dict, "KeepAlive", job.keepAlive) || !readString(dict, "UserName", job.userName)) {
    return std::nullopt;
  }
  plist_t arguments = plist_dict_get_item(dict, "ProgramArguments");
  if (arguments == nullptr || plist_get_node_type(arguments) != PLIST_ARRAY) return std::nullopt;
  for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
    auto argument = plistString(plist_array_get_item(arguments, i));
    if (!argument) return std::nullopt;
    job.programArguments.push_back(std::move(*argument));
  }
  job.pid = readInteger(dict, "PID");
  const auto lastExit = readInteger(dict, "LastExitStatus");
  const auto loadedAt = readInteger(dict, "LoadedAt");
  const auto untilStarted = readInteger(dict, "ListsUntilStarted");
  const auto untilGone = readInteger(dict, "ListsUntilGone");
  if (!lastExit || !loadedAt || !untilStarted || !untilGone) return std::nullopt;
  job.listsUntilStarted = *untilStarted;
  job.listsUntilGone = *untilGone;
  job.lastExitStatus = *lastExit;
  job.loadedAt = *loadedAt;
  // Tables written before these keys existed have no running file recorded.
  if (plist_dict_get_item(dict, "RunningProgramFile") != nullptr &&
      (!readString(dict, "RunningProgramFile", job.runningProgramFile) ||
       !readString(dict, "RunningProgramHash", job.runningProgramHash))) {
    return std::nullopt;
  }
  if (plist_dict_get_item(dict, "Started") != nullptr && !readBool(dict, "Started", job.started)) {
    return std::nullopt;
  }
  return job;
}

}  // namespace

const JobRecord* DomainTable::find(std::string_view label) const {
  const auto it = std::find_if(jobs.begin(), jobs.end(),
                               [&](const JobRecord& job) { return job.label == label; });
  return it == jobs.end() ? nullptr : &*it;
}

bool DomainTable::remove(std::string_view label) {
  const auto it = std::find_if(jobs.begin(), jobs.end(),
                               [&](const JobRecord& job) { return job.label == label; });
  if (it == jobs.end()) return false;
  jobs.erase(it);
  return true;
}

std::string domainForEuid(uid_t euid) {
  return euid == 0 ? std::string("system") : "user/" + std::to_string(euid);
}

std::optional<uid_t> domainUid(std::string_view domain) {
  if (domain == "system") return 0;
  constexpr std::string_view kUserPrefix = "user/";
  if (!domain.starts_with(kUserPrefix)) return std::nullopt;
  const auto number = parseInteger(domain.substr(kUserPrefix.size()));
  if (!number || *number <= 0 || *number > std::numeric_limits<uid_t>::max() - 1)
    return std::nullopt;
  // "user/01" is not a domain launchctl would name.
  if (domainForEuid(static_cast<uid_t>(*number)) != domain) return std::nullopt;
  return static_cast<uid_t>(*number);
}

std::string domainFileName(std::string_view domain) {
  std::string name(domain);
  std::replace(name.begin(), name.end(), '/', '.');
  return "domain." + name + ".plist";
}

std::string serializeDomainTable(const DomainTable& table) {
  PlistPtr root(plist_new_dict());
  setInteger(root.get(), "NextPid", table.nextPid);
  plist_t overrides = plist_new_array();
  for (const auto& [label, disabled] : table.disabledOverrides) {
    plist_t entry = plist_new_dict();
    setString(entry, "Label", label);
    plist_dict_set_item(entry, "Disabled", plist_new_bool(disabled));
    plist_array_append_item(overrides, entry);
  }
  plist_dict_set_item(root.get(), "Overrides", overrides);
  plist_t jobs = plist_new_array();
  for (const auto& job : table.jobs) plist_array_append_item(jobs, jobNode(job));
  plist_dict_set_item(root.get(), "Jobs", jobs);
  plist_t stale = plist_new_array();
  for (const auto& [path, file] : table.staleSignatures) {
    plist_t entry = plist_new_dict();
    setString(entry, "Path", path);
    setString(entry, "File", file);
    plist_array_append_item(stale, entry);
  }
  plist_dict_set_item(root.get(), "StaleSignatures", stale);

  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  std::string text(xml != nullptr ? xml : "", length);
  plist_to_xml_free(xml);
  return text;
}

std::optional<DomainTable> parseDomainTable(std::string_view text) {
  if (text.empty()) return DomainTable{};
  const PlistPtr root = parsePlistBytes(text);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  DomainTable table;
  const auto nextPid = readInteger(root.get(), "NextPid");
  plist_t overrides = plist_dict_get_item(root.get(), "Overrides");
  plist_t jobs = plist_dict_get_item(root.get(), "Jobs");
  if (!nextPid || overrides == nullptr || plist_get_node_type(overrides) != PLIST_ARRAY ||
      jobs == nullptr || plist_get_node_type(jobs) != PLIST_ARRAY) {
    return std::nullopt;
  }
  table.nextPid = *nextPid;
  for (uint32_t i = 0; i < plist_array_get_size(overrides); ++i) {
    plist_t entry = plist_array_get_item(overrides, i);
    std::string label;
    bool disabled = false;
    if (plist_get_node_type(entry) != PLIST_DICT || !readString(entry, "Label", label) ||
        !readBool(entry, "Disabled", disabled)) {
      return std::nullopt;
    }
    table.disabledOverrides[label] = disabled;
  }
  for (uint32_t i = 0; i < plist_array_get_size(jobs); ++i) {
    auto job = readJob(plist_array_get_item(jobs, i));
    if (!job) return std::nullopt;
    table.jobs.push_back(std::move(*job));
  }
  plist_t stale = plist_dict_get_item(root.get(), "StaleSignatures");
  if (stale != nullptr) {
    if (plist_get_node_type(stale) != PLIST_ARRAY) return std::nullopt;
    for (uint32_t i = 0; i < plist_array_get_size(stale); ++i) {
      plist_t entry = plist_array_get_item(stale, i);
      std::string path;
      std::string file;
      if (plist_get_node_type(entry) != PLIST_DICT || !readString(entry, "Path", path) ||
          !readString(entry, "File", file)) {
        return std::nullopt;
      }
      table.staleSignatures[path] = file;
    }
  }
  return table;
}

}  // namespace launchd_sim
