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

namespace validator {

// Judges the new file at the given path before it takes the destination's
// place; false keeps the destination as it was.
using WrittenFileCheck = std::function<bool(const std::string& writtenPath)>;

enum class InstalledMode {
  // The mode the replaced regular file had (as a copy onto it would have
  // left it), or for a new file the source's permission bits plus owner
  // write under the umask.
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

// Makes a rename into the folder of `path` survive a crash. The renamed file
// is in place either way, so a failure here is not reported.
void flushFolderOf(const std::string& path);

}  // namespace validator
