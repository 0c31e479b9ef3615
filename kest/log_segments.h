// Segmentation and retention of a log file, the parts that are pure choices:
// when a live file is due, what a segment is called, which files retention
// deletes. The file target does the file-system work around them.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// Retention keeps days: the segments of today and of the days before it, this
// many days in all, may stay; segments of older days go. Of the kept days'
// files only the newest stay, as many as filesKeptOver says.
inline constexpr int kRetentionDaysKept = 2;
// The files that stay of the kept days, among the live file and those days'
// segments: one for each day kept and one for the live file, which always
// stays and counts among them when it is there. So two days keep at most the
// live file and the two newest segments of today and yesterday.
constexpr std::size_t filesKeptOver(std::size_t daysKept) { return daysKept + 1; }
// In the live file's folder; retention is off while it reads "keeplogs".
inline constexpr std::string_view kTraceFileName = "wex.trace";
inline constexpr std::size_t kTraceBytesRead = 9;

// Bytes from which a live file is segmented, chosen by the target's threshold
// (not by any record's level): 50 MiB under 10, 20 MiB under 20, else 10 MiB.
long long segmentationThreshold(int targetThreshold);

// The most one segmentation copies: four times the threshold's size, and
// never more than kSegmentCopyCeiling whatever the threshold (the markers
// that raise it are the console user's to leave). A live file is checked at
// registration and hourly, so a sound one is rarely much past its limit; one
// far past it was made so by someone else, and copying it whole could fill
// the volume with a file of root's that its maker cannot remove. The rest is
// not kept: the live file is emptied all the same, or every later check
// would copy it again.
inline constexpr long long kSegmentCopyCeiling = 64LL * 1024 * 1024;
long long segmentCopyLimit(int targetThreshold);

// The first bytes of the trace file, read as a zero-terminated text, are
// exactly "keeplogs" (so "keeplogs\n" does not count).
bool traceKeepsLogs(std::string_view firstBytes);

// A live file's path taken apart. The extension is the one of the file's own
// name, never text after a dot in a folder name.
struct LogNameParts {
  std::string folder;     // without a trailing "/"
  std::string base;       // the name without its extension
  std::string extension;  // empty when the name has none
  std::string liveName;   // the live file's own name
};
LogNameParts splitLogPath(const std::string& livePath);

// '<folder>/<base> <stamp>.<ext>' (no dot when the live file has no extension).
std::string segmentPathFor(const LogNameParts& parts, std::string_view stamp);

// The date and time in a segment's name as one number that orders as time
// does (YYYYMMDDhhmmss); nothing unless `name` is exactly
// '<base> MM-DD-YYYY HH-MM-SS.<ext>' (no dot and extension when the live
// file has none).
std::optional<long long> segmentTimeOf(const LogNameParts& parts, std::string_view name);
// The live file's own name or a segment's exact name: the only names in the
// log's folder that retention looks at further.
bool isLogFileName(const LogNameParts& parts, std::string_view name);

// Which files retention deletes, given the names of the folder's entries that
// are this log's own (regular files of the effective user's, as the walk
// found them) and the day texts of the days to keep, today first. Names that
// are neither the live file's nor a segment's exact name are left alone.
// Segments of the kept days, and the live file, are candidates, of which the
// filesKeptOver(days) newest by the time in their names stay (the live file
// always stays); segments of other days go. Names as given, in the order they
// should be removed.
std::vector<std::string> chooseRetentionRemovals(const LogNameParts& parts,
                                                 const std::vector<std::string>& dayTexts,
                                                 const std::vector<std::string>& ownNames);

// '%m-%d-%Y' of the local date at `seconds`, as segment names carry it.
std::string dayTextAt(std::time_t seconds);

// The day text of the local date dayOffset days of 86400 s from now. False,
// with the text unchanged, when it cannot be formatted.
bool getOffSetDate(std::string& text, int dayOffset);

// Turns '<stem>.<ext>' into '<stem> <date time>.<ext>' in place. Always true.
bool appendTimeStampToFile(std::string& path);

}  // namespace kest
