// Replacing the record file as a whole, so that a reader (the client) sees
// either the previous record or the new one, never an empty or partial file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace validator {

enum class RecordFileOutcome {
  kWritten,     // the file at the path now holds exactly the content
  kNotOpened,   // no file could be created beside the path (its folder is missing, say)
  kNotWritten,  // writing, flushing or renaming failed; the previous file is untouched
};

// Writes the content to a new file of the writer's in the folder (reached by
// its descriptor), with exactly `mode`, flushes it to disk and renames it
// over `name`. Nothing is taken over from what was at the name: not its
// owner, not its mode; and that file is never opened, written or chmod-ed
// (a second name it has elsewhere keeps it exactly as it was; a link at
// the name is replaced, its target left alone). A leftover temporary file
// is removed on failure.
RecordFileOutcome replaceFileContentsAt(int folder, const std::string& name,
                                        std::string_view content, mode_t mode);
// replaceFileContentsAt in the path's folder.
RecordFileOutcome replaceFileContents(const std::string& path, std::string_view content,
                                      mode_t mode);

}  // namespace validator
