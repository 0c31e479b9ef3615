// Putting a file in place the way a running system needs it: the source's
// data and extended attributes are copied into a new file beside the
// destination, freed of the quarantine, flushed, checked, and renamed over
// the destination.
//
// Never writing into the existing file matters twice over: macOS caches a
// program's code signature per file, so new bytes in the file a running job
// was started from poison every later launch of that path; and a copy that
// fails part-way (a full disk) must not cost the file it was to replace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "vocabulary/unique_descriptor.h"

namespace validator {

// Judges the new file at the given path before it takes the destination's
// place; false keeps the destination as it was.
using WrittenFileCheck = std::function<bool(const std::string& writtenPath)>;

enum class InstalledMode {
  // The mode the replaced regular file had (as a copy onto it would have
  // left it), or for a new file the source's permission bits plus owner
  // write under the umask; in either case without write for group or
  // others.
  kKeepReplaced,
  // A program launchd runs as root: owned by root, the source's read and
  // execute bits, writable by its owner alone, no set-id bits.
  kRootOnlyProgram,
};

struct InstallRules {
  InstalledMode mode = InstalledMode::kKeepReplaced;
  WrittenFileCheck check;  // empty: nothing to check
};

// True when the destination now names a new file holding the source's data
// and attributes, without the quarantine, that passed the check. On false the destination is as it
// was and no temporary file is left. The source must be a regular file (a
// symbolic link to one is followed); it is read without waiting on a FIFO.
// The temporary is created exclusively, never through a link planted at its
// name, and what is checked and renamed is the file this call wrote.
bool installFile(const std::string& destination, const std::string& source,
                 const InstallRules& rules);

// Where installFileAt puts the file: the name in a folder held open (the
// folder's path only names the temporary file to the check and the log).
struct InstallTarget {
  int folder;
  std::string folderPath;
  std::string name;
};
// installFile into a folder reached by its descriptor, from an open source
// (a regular file): the temporary is created, judged and renamed through
// the folder's descriptor, never through a path walked again.
bool installFileAt(const InstallTarget& target, int sourceFd, const InstallRules& rules);

// A new file (0600) of this process's in the folder, named
// ".<name>.<randomNameSuffix>", made by this call: O_EXCL refuses any name
// that is taken (a planted link included) and O_NOFOLLOW keeps the open off
// a link even where O_EXCL would not. Its name in `temporaryName`; invalid
// (the name empty) when none could be made.
UniqueDescriptor createTemporaryIn(int folder, const std::string& name, std::string& temporaryName);

// Sixteen lower-case hex digits, fresh each call, for names that must not
// be guessed: they add nothing a path-based judgement could read as a marker
// (upper-case letters, dots).
std::string randomNameSuffix();

// Makes a rename into the folder of `path` survive a crash. The renamed file
// is in place either way, so a failure here is not reported.
void flushFolderOf(const std::string& path);

}  // namespace validator
