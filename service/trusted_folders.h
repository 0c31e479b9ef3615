// Whether nobody but root can change what a folder holds, down the whole
// chain of folders that lead to it, and the repair of the product's own
// folders where someone else could.
#pragma once

#include <string>

namespace validator {

// Walks from "/" down to `folder`, one folder at a time, each opened from the
// one above without following a link and judged by the status of that open
// descriptor, so what is judged (and repaired) is what the path leads
// through. A folder passes when root owns it and neither the group nor
// others may write it: then nobody else can put a file into it or rename
// one out of it. A folder above the last that others may write but that is
// sticky (like /tmp) passes too when the next folder is root's already:
// there nobody can rename another's entry.
//
// A failing folder at or below `repairableFrom` (the product's own folders;
// empty: none) whose parent passed strictly is repaired through its
// descriptor: owner root, no write bit for group or others. The repair is
// logged: "Checking permissions of the file at path " and the folder, then
// whether it worked. A folder that fails otherwise is logged as refused.
// True when every folder passes (after any repair); false too, without a
// line, when a folder on the way is missing or not a folder.
bool secureFolderChain(const std::string& folder, const std::string& repairableFrom);

// The folder part of a path ("/" for a path right below the root).
std::string folderOfPath(const std::string& path);

}  // namespace validator
