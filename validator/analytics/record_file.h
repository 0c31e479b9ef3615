// Replacing the record file as a whole, so that a reader (the client) sees
// either the previous record or the new one, never an empty or partial file.
#pragma once

#include <string>
#include <string_view>

namespace validator {

enum class RecordFileOutcome {
  kWritten,     // the file at the path now holds exactly the content
  kNotOpened,   // no file could be created beside the path (its folder is missing, say)
  kNotWritten,  // writing, flushing or renaming failed; the previous file is untouched
};

// Writes the content to a new file in the path's folder, flushes it to disk
// and renames it over the path. The new file gets the mode (and, where the
// process may, the owner) of the file it replaces, or the default creation
// mode (0666 less the umask) when there was no regular file (a link at the
// path is replaced, its target left alone). A leftover temporary file
// is removed on failure.
RecordFileOutcome replaceFileContents(const std::string& path, std::string_view content);

}  // namespace validator
