// Where the service, the client's folder and the custom hook package live;
// existence checks, comparison and copying. The path getters only compute
// paths; the checks change nothing and log nothing; the copies log only a
// folder they refuse.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "service/file_install.h"
#include "service/permissions.h"
#include "service/repair_outcome.h"
#include "service/trusted_folders.h"
#include "vocabulary/constants.h"
#include "vocabulary/run_result.h"

namespace validator {

// "<local Application Support>/Tarvo".
std::string getTarvoSupportFolderPath();
// <support>/TarvoKEMClient
std::string getKemClientFolderPath();
// <KemClient>/VESKService
std::string getServiceExecutablePath();
// "/Library/LaunchDaemons/com.tarvo.veskservice.plist"
std::string getServicePlistPath();
// <support>/Tarvo Desktop Common/TarvoOstrelClient/customhook
std::string getCustomHookFolderPath();
// <customhook>/com.tarvo.veskservice.plist
std::string getCustomHookPlistPath();
// <support>/Tarvo Desktop Common/TarvoOstrelClient/VESKService: beside the
// customhook folder, not in it.
std::string getCustomHookServicePath();

// access(F_OK) succeeds, for any kind of item.
bool pathExists(const std::string& path);
// An entry of any kind is at the program's name, in the KemClient folder
// reached without following a link.
bool serviceExecutableExists();
// Something (of any kind) stands at every name down to the KemClient folder.
bool kemClientFolderPresent();
// The names in the KemClient folder that root uses and that a take-back of
// the folder treats as suspect: the program's and the record's.
std::vector<std::string> kemClientEntriesRootUses();
// The product's own folders, from the first (Tarvo) to the KemClient
// folder, taken back where others could change them (takeBackOwnFolders).
TakeBackOutcome takeBackServiceFolders();
// The product's folders, Tarvo and the KemClient folder, made where missing
// (0755, root's), each in the verified folder above.
RepairOutcome makeServiceFolders();
// stat(); 0 on success.
int getFileStatus(const std::string& path, struct stat& status);
// mkdir with 0755; 0 on success.
int createFolder(const std::string& path);

// Both files can be read and have the same bytes.
bool filesAreIdentical(const std::string& first, const std::string& second);
// The same for two open files, read from their start.
bool descriptorsAreIdentical(int first, int second);
// 1 when the installed plist is missing, no regular file, quarantined or not
// identical to the hook's, else 0.
int plistDiffersFromHook(const std::string& installedPlistPath, const std::string& hookPlistPath);
// The same for the installed plist at `name` in its folder and the hook's
// plist open at `hookPlistFd` (the descriptor it was judged by).
int plistDiffersFromHookAt(int installedFolder, const std::string& name, int hookPlistFd);
// Destination first. Data and extended attributes, into a new file renamed
// over the destination (installFile), which keeps the replaced file's mode;
// on failure the destination as it was. Fails, copying
// nothing, when the destination's folder is not trusted (lookAtFolderChain;
// it is never repaired here) or the source is not a file only root could
// have written (openTrustedFile).
RepairOutcome copyFileToPath(const std::string& destination, const std::string& source);
// The two copies of reinstallFromCustomHook (hook_package.h) on paths of the
// caller's choice:
// the program first (judged by programCheck as written), the plist only
// when the program was installed and the installed plist differs from the
// hook's (plistDiffersFromHook) or someone else than root could change it:
// one in order is not written again. Nothing when either folder is not
// trusted or either source is not a file only root could have written.
RepairOutcome reinstallFiles(const std::string& serviceDestination, const std::string& serviceSource,
                         const std::string& plistDestination, const std::string& plistSource,
                         const WrittenFileCheck& programCheck);

// A file root trusts: its folder chain trusted and the file itself root's
// alone (openRootsFileAt). `answerAbout` says which failed: the folder (then
// `folder` tells why) or the file.
struct TrustedFile {
  FolderChainLook folder;
  OpenedFile file;
  bool usable() const { return folder.trusted() && file.answer == FileAnswer::kRootsAlone; }
  // "missing", "others may change its folder /x", "writable by group or others", ...
  std::string why() const;
};
TrustedFile openTrustedFile(const std::string& path);

}  // namespace validator
