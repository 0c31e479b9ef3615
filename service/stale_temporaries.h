// Our own temporaries that a killed run left behind. A repair writes each
// file as a new file beside its destination and renames it whole into
// place; a run killed before the rename leaves that new file, which nobody
// else removes, and each one in LaunchDaemons shows the console user a
// Background Task Management notice. The next run removes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace validator {

// Whether `entry` is a name our writers give a temporary of the file named
// `destination` in the same folder: "." + destination + "." and 16
// lower-case hex digits (the installer's), or destination + "." and six
// letters or digits (mkstemp's, the record's). Nothing else is ours: not
// the take-back's "moved-aside" names, not a user's file.
bool isTemporaryNameOf(std::string_view entry, std::string_view destination);

// The entries of the folder open at `folderFd` that are temporaries of one
// of `destinations` and regular files of root's (judged by fstatat without
// following a link). The folder must be one only root may change, so that
// what is found is still there when it is removed.
std::vector<std::string> staleTemporariesAt(int folderFd,
                                            const std::vector<std::string>& destinations);

// Removes those entries (unlinkat: a link is removed, never followed); the
// names it removed, in the order found.
std::vector<std::string> removeStaleTemporariesAt(int folderFd,
                                                  const std::vector<std::string>& destinations);

// The service's own: temporaries of the program and the record in the
// KemClient folder and of the plist in LaunchDaemons, each folder reached
// through lookAtFolderChain and only when it is trusted (in a folder others
// may change, nothing is ours to judge). A query: changes and logs nothing.
bool serviceStaleTemporariesPresent();
// Removes them, logging "Removed a stale temporary file: <path>" for each.
// The number removed.
int removeServiceStaleTemporaries();

}  // namespace validator
