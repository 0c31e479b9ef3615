// The file, path and time utilities of the logging library. Stateless; no
// logging, no locks, no exceptions. A failure is the false result; an
// operation that rewrites a path argument replaces it only on success.
// Paths are UTF-8 byte strings; extensions come and go without their dot.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <string>

namespace kest {

// Working buffer sizes, terminator included.
inline constexpr unsigned long kDatetimeBufferSize = 256;
inline constexpr unsigned long kTempPathBufferSize = 512;
inline constexpr unsigned long kHomePathBufferSize = 1024;
inline constexpr unsigned long kCopyChunkSize = 4096;

// The wall-clock time. Returns the status of gettimeofday: 0 on success.
int getCurrentTime(timeval& time);

// The local date and time as "%m-%d-%Y %H-%M-%S" ("03-07-2021 14-05-09"),
// safe to put in a file name. False, with `text` unchanged, when nothing
// could be formatted.
bool getDatetime(std::string& text);

// Formats `format` with a copy of `*args` (left unconsumed for the caller)
// into `buffer`, writing at most bufferSize - 2 characters and the
// terminator: the last byte of the buffer is never touched. Returns the
// length the whole text would have, or 0 with the buffer untouched when
// `args` is null. `bufferSize` must be at least 1.
int getLogMessage(char* buffer, unsigned long bufferSize, const char* format, va_list* args)
    __attribute__((format(printf, 3, 0)));

// The home folder of the user at the console, even when the process runs as
// someone else: when the console user is not the effective user, the
// effective uid is switched to the console user for the lookup and back
// afterwards. True with `folder` set; false, `folder` unchanged, when the
// switch is refused or the home folder cannot be found.
bool getUserFolder(std::string& folder);

// The home folder of the effective user. False, `folder` unchanged, when the
// user has none.
bool getUserFolderPath(std::string& folder);

// The default log folder "<console user's home>/Library/Logs", creating
// "Library" and "Logs" with mode 0700 (before the umask) when missing, as the
// console user (the effective uid switched as for getUserFolder), each in
// the group of the folder it is made in, and never through a link. False,
// `folder` unchanged, when the home folder is unknown, the path does not fit
// kTempPathBufferSize bytes, or either is not a folder of its own (a link, a
// file) or cannot be made.
bool getTempPath(std::string& folder);

// Creates the folder and its missing parents with default modes. True when
// it exists as a folder afterwards.
bool createDirectoryPath(const std::string& path);

// The path with its last extension replaced: "run.log" + "trace" gives
// "run.trace".
bool changeFileExtension(std::string& path, const std::string& extension);
// The extension appended after one dot: "run" + "log" gives "run.log".
bool addFileExtension(std::string& path, const std::string& extension);
// The path without its last extension and dot: "run.log" gives "run".
bool removeFileExtension(std::string& path);
// A folder and a component joined with one "/".
bool appendPath(std::string& path, const std::string& component);
// The containing folder of a file path.
bool removeLastPathComponent(std::string& path);
// True when the path is a bare name without a folder part.
bool isFileName(const std::string& path);

// The text after the last "." of the whole string (not only the last
// component: "logs.old/run" gives "old/run"), empty when the dot is last.
// False, `extension` unchanged, for an empty string or one without a dot.
bool getFileExtension(const std::string& path, std::string& extension);

// The last component as POSIX basename gives it ("/var/x/" gives "x").
// `name` is emptied first; false when basename yields nothing.
bool getFilePathBaseName(const std::string& path, std::string& name);

// True only when an item exists at the path (following a final link) and is
// not a folder. `path` is not changed.
bool fileExistsAtPath(std::string& path);
// True only when an item exists at the path (following a final link) and is
// a folder.
bool folderExitsAtPath(const std::string& path);

// True only when a marker is at the path as the console user sees it:
// looked up with that user's rights (the effective uid switched as for
// getUserFolder), its folder reached from the home folder one folder at a
// time without following a link, the marker itself not followed either. It
// counts only as a regular file with one name, owned by that user or by
// root. A marker the console user leaves so tells nothing of what only the
// effective user may see. False when the switch is refused. `path` is not
// changed.
bool markerFileAtPath(const std::string& path);

// The size of the item itself (a final link is not followed). False, `size`
// unchanged, when it cannot be examined.
bool getFileSize(const std::string& path, long long& size);

// Copies the bytes of the source into the destination, created or truncated,
// in chunks of kCopyChunkSize. Neither file is reached through a final
// symbolic link and both must be regular files; the destination must have no
// second name (hard link). True when both could be opened (a short write
// does not change that); false otherwise, and a missing source creates no
// destination. `destination` is not changed.
bool copyContentOfFileToFile(const std::string& source, std::string& destination);

// The operating system's version. False at the first component that cannot
// be read (the ones before it stay written, the rest untouched).
bool utilGetCurrentOSVersion(int& major, int& minor, int& patch);

}  // namespace kest
