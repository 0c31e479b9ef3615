#include "kest/log_segments.h"

#include "kest/utilities.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace kest {

namespace {

constexpr long long kMiB = 1024 * 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string formatLocal(std::time_t seconds, const char* layout) {
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[256];
  std::size_t length = std::strftime(buffer, sizeof buffer, layout, &local);
  return std::string(buffer, length);
}

std::string joinFolder(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path = folder == "/" ? "" : folder;
  return path.append("/").append(name);
}

}  // namespace

long long segmentationThreshold(int targetThreshold) {
  switch (targetThreshold) {
    case 10:
      return 50 * kMiB;
    case 20:
      return 20 * kMiB;
    default:
      return 10 * kMiB;
  }
}

long long segmentCopyLimit(int targetThreshold) {
  return 4 * segmentationThreshold(targetThreshold);
}

bool traceKeepsLogs(std::string_view firstBytes) {
  std::string_view text = firstBytes.substr(0, std::min(firstBytes.size(), kTraceBytesRead));
  text = text.substr(0, text.find('\0'));
  return text == "keeplogs";
}

LogNameParts splitLogPath(const std::string& livePath) {
  LogNameParts parts;
  std::size_t slash = livePath.rfind('/');
  if (slash == std::string::npos) {
    parts.liveName = livePath;
  } else {
    parts.folder = slash == 0 ? "/" : livePath.substr(0, slash);
    parts.liveName = livePath.substr(slash + 1);
  }
  std::size_t dot = parts.liveName.rfind('.');
  // A name whose only dot leads it ('.hidden') has no extension.
  if (dot == std::string::npos || dot == 0) {
    parts.base = parts.liveName;
  } else {
    parts.base = parts.liveName.substr(0, dot);
    parts.extension = parts.liveName.substr(dot + 1);
  }
  return parts;
}

std::string segmentPathFor(const LogNameParts& parts, std::string_view stamp) {
  std::string name = parts.base;
  name.append(" ").append(stamp);
  if (!parts.extension.empty()) name.append(".").append(parts.extension);
  return joinFolder(parts.folder, name);
}

std::vector<std::string> chooseRetentionRemovals(const LogNameParts& parts,
                                                 const std::vector<std::string>& dayTexts,
                                                 const std::vector<std::string>& entries) {
  std::vector<std::string> removals;
  if (dayTexts.empty()) return removals;
  std::vector<std::string> dayPrefixes;
  for (const std::string& day : dayTexts) dayPrefixes.push_back(parts.base + " " + day);
  std::vector<std::string> segments;
  bool liveFileSeen = false;
  for (const std::string& entry : entries) {
    if (entry == "." || entry == ".." || !startsWith(entry, parts.base)) continue;
    bool ofAKeptDay =
        std::any_of(dayPrefixes.begin(), dayPrefixes.end(),
                    [&](const std::string& prefix) { return startsWith(entry, prefix); });
    if (ofAKeptDay) {
      segments.push_back(entry);
    } else if (entry == parts.liveName) {
      liveFileSeen = true;
    } else {
      removals.push_back(entry);
    }
  }
  // Byte-wise order is time order within the kept days. The live file counts
  // among the files kept but is never one of those removed, whatever its name
  // sorts as.
  std::sort(segments.begin(), segments.end());
  std::size_t keep = dayTexts.size() + 1 - (liveFileSeen ? 1 : 0);
  if (segments.size() > keep) {
    removals.insert(removals.end(), segments.begin(), segments.end() - keep);
  }
  return removals;
}

std::string dayTextAt(std::time_t seconds) { return formatLocal(seconds, "%m-%d-%Y"); }

bool getOffSetDate(std::string& text, int dayOffset) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::string day = dayTextAt(now.tv_sec + static_cast<std::time_t>(dayOffset) * 86400);
  if (day.empty()) return false;
  text = day;
  return true;
}

bool appendTimeStampToFile(std::string& path) {
  std::string stamp;
  getDatetime(stamp);  // an empty stamp when the clock cannot be formatted
  path = segmentPathFor(splitLogPath(path), stamp);
  return true;
}

}  // namespace kest
