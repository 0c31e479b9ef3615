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
  return std::min(4 * segmentationThreshold(targetThreshold), kSegmentCopyCeiling);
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

namespace {

// "MM-DD-YYYY HH-MM-SS", the layout of getDatetime.
constexpr std::string_view kStampShape = "00-00-0000 00-00-00";

// The digits at `at` of `stamp`, as a number.
int digitsAt(std::string_view stamp, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (stamp[i] - '0');
  return value;
}

std::optional<long long> stampTime(std::string_view stamp) {
  if (stamp.size() != kStampShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : stamp[i] != kStampShape[i]) return std::nullopt;
  }
  const int month = digitsAt(stamp, 0, 2);
  const int day = digitsAt(stamp, 3, 2);
  const int year = digitsAt(stamp, 6, 4);
  const int hour = digitsAt(stamp, 11, 2);
  const int minute = digitsAt(stamp, 14, 2);
  const int second = digitsAt(stamp, 17, 2);
  // A leap second prints as 60.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  long long value = year;
  for (int part : {month, day, hour, minute, second}) value = value * 100 + part;
  return value;
}

}  // namespace

std::optional<long long> segmentTimeOf(const LogNameParts& parts, std::string_view name) {
  if (!startsWith(name, parts.base) || name.size() <= parts.base.size() ||
      name[parts.base.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view rest = name.substr(parts.base.size() + 1);
  if (!parts.extension.empty()) {
    const std::size_t suffix = parts.extension.size() + 1;
    if (rest.size() < suffix || rest[rest.size() - suffix] != '.' ||
        rest.substr(rest.size() - parts.extension.size()) != parts.extension) {
      return std::nullopt;
    }
    rest.remove_suffix(suffix);
  }
  return stampTime(rest);
}

bool isLogFileName(const LogNameParts& parts, std::string_view name) {
  return name == parts.liveName || segmentTimeOf(parts, name).has_value();
}

std::vector<std::string> chooseRetentionRemovals(const LogNameParts& parts,
                                                 const std::vector<std::string>& dayTexts,
                                                 const std::vector<std::string>& ownNames) {
  std::vector<std::string> removals;
  if (dayTexts.empty()) return removals;
  struct Segment {
    long long time;
    const std::string* name;
  };
  std::vector<Segment> segments;
  bool liveFileSeen = false;
  const std::size_t dayAt = parts.base.size() + 1;
  for (const std::string& name : ownNames) {
    if (name == parts.liveName) {
      liveFileSeen = true;
      continue;
    }
    const std::optional<long long> time = segmentTimeOf(parts, name);
    if (!time) continue;  // not a name this log makes: not its to remove
    const std::string_view day = std::string_view(name).substr(dayAt, 10);
    const bool ofAKeptDay = std::find(dayTexts.begin(), dayTexts.end(), day) != dayTexts.end();
    if (ofAKeptDay) {
      segments.push_back({*time, &name});
    } else {
      removals.push_back(name);
    }
  }
  // By the time in the names: their text puts the month first, so 1 January
  // would sort before 31 December. The live file counts among the files kept
  // but is never one of those removed.
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.time != b.time ? a.time < b.time : *a.name < *b.name;
  });
  std::size_t keep = filesKeptOver(dayTexts.size()) - (liveFileSeen ? 1 : 0);
  for (std::size_t i = 0; i + keep < segments.size(); ++i) removals.push_back(*segments[i].name);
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
