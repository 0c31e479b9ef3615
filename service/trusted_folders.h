// Whether nobody but root can change what a folder holds, down the whole
// chain of folders that lead to it; the verified folder's descriptor, from
// which everything root trusts or writes beneath is reached; and the repair
// that takes the product's own folders back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/unique_descriptor.h"

namespace validator {

// The chain's answer, first failure on the way down.
enum class FolderAnswer {
  kTrusted,          // every folder root's alone: nobody else can add, rename or remove an entry
  kMissing,          // a folder on the way does not exist
  kNotAFolder,       // something else (a symbolic link included) stands where a folder belongs
  kOthersMayChange,  // a folder on the way may be changed by someone besides root
};
// A few words for the run log: "missing", "not a folder", ...
std::string_view folderAnswerText(FolderAnswer answer);

// What a look down the chain found. Changes nothing and logs nothing.
struct FolderChainLook {
  FolderAnswer answer = FolderAnswer::kMissing;
  // The folder the answer is about: the first that failed, or the folder
  // itself when the chain is trusted.
  std::string at;
  // `at` fails and is one of the product's own (at or below `ownFrom`)
  // right below a folder that passed strictly: it can be taken back.
  bool canTakeBack = false;
  // The folder itself, reached one folder at a time without following a
  // link, whenever every folder on the way exists as one (trusted or not:
  // a fact may be read from it, nothing is written or trusted from it
  // unless `answer` is kTrusted).
  UniqueDescriptor folder;
  bool trusted() const { return answer == FolderAnswer::kTrusted && folder.valid(); }
};

// Walks from "/" down to `folder`, each folder opened from the one above
// without following a link and judged by the status of that open
// descriptor. A folder passes when root owns it and neither the group nor
// others may write it. A folder above the last that others may write but
// that is sticky and root's (like /tmp) passes too: there nobody can rename
// another's entry; a folder below it then passes only as root's already.
// `ownFrom`: the first of the product's own folders (empty: none).
FolderChainLook lookAtFolderChain(const std::string& folder, const std::string& ownFrom = "");

// How taking the product's own folders back went.
enum class TakeBackOutcome {
  kNothingToTakeBack,  // the chain was trusted already (or a folder is missing: nothing to take)
  kTakenBack,          // folders and the suspect entries were taken back; the chain is trusted
  kRefused,            // a folder that is not the product's own may be changed by others
  kFailed,             // a repair step failed
};
std::string_view takeBackOutcomeText(TakeBackOutcome outcome);

// The repair: every failing folder of the product's own on the way to
// `folder` is made a folder of root's closed to group and others, through
// the descriptor of the folder above (a folder by fchown/fchmod on its own
// descriptor; a link removed, never followed, its target never touched,
// and a new folder made in its place; anything else moved out of the way
// and a new folder made). Once a folder was taken back, every entry of
// `suspectNames` in `folder` that is not a regular file of root's closed
// to group and others is moved out of the way, never followed, written or
// chmod-ed. Every step is logged. Refuses (and logs why) a failing folder
// that is not the product's own.
TakeBackOutcome takeBackOwnFolders(const std::string& folder, const std::string& ownFrom,
                                   const std::vector<std::string>& suspectNames);

// The line for a chain that is not trusted, naming the folder and why ("Folder
// that others may change; nothing is installed into or trusted from it: "
// and the folder); nothing for a missing folder.
void logUntrustedFolder(const FolderChainLook& look);

// The name an entry moved out of the way gets in its folder:
// ".<name>.moved-aside-<16 hex digits>". Nothing else makes names so.
bool isMovedAsideName(std::string_view name);

// The folder part of a path ("/" for a path right below the root).
std::string folderOfPath(const std::string& path);
// The last component of a path.
std::string nameOfPath(const std::string& path);

}  // namespace validator
