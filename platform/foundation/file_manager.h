// File-manager queries with the platform's rules: which of them follow a
// final symbolic link, and what an existing folder or file gives. A path that
// is not well-formed UTF-8 names no item: queries answer "nothing there" and
// changes fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::foundation {

enum class ItemKind { kNone, kFile, kFolder };

// What is at `path`, following a final symbolic link (a dangling link is
// kNone; a link to a folder is kFolder). An item whose existence cannot be
// determined (unsearchable parent) is kNone.
ItemKind itemKindAtPath(const std::string& path);

// The size in bytes of the item itself, not following a final symbolic link
// (a link's size is the length of its target text). No result when the item
// cannot be examined.
std::optional<long long> fileSizeAtPath(const std::string& path);

// Creates the folder and every missing parent: parents get mode
// 0777 & ~umask plus owner write and search, the folder 0777 & ~umask. True
// when the folder exists afterwards as a folder (also when it existed
// already, or is a link to a folder); false when the path names an existing
// file, a component is in the way, or a folder cannot be made.
bool createDirectoryAtPath(const std::string& path);

// The local domain's application-support folder. It is not created and may
// not exist.
inline constexpr char kLocalApplicationSupportFolder[] = "/Library/Application Support";
std::string localApplicationSupportFolder();

// Every item below `folder`, as paths relative to it joined with "/" (no
// leading "./"), a folder before its contents, in no particular order within
// a folder. Symbolic links are listed but never descended into; unreadable
// subfolders are skipped. A regular file, a missing path or an unreadable
// folder gives an empty list.
std::vector<std::string> enumerateFolderRecursively(const std::string& folder);

}  // namespace platform::foundation
