// Where the service, the client's folder and the custom hook package live;
// existence checks, comparison and copying. Nothing here logs.
#pragma once

#include <sys/stat.h>

#include <string>

#include "service/file_install.h"
#include "vocabulary/run_result.h"

namespace validator {

// "<local Application Support>/Tarvo"; created (0755) when missing, and
// returned all the same when that fails.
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
bool serviceExecutableExists();
// stat(); 0 on success.
int getFileStatus(const std::string& path, struct stat& status);
// mkdir with 0755; 0 on success.
int createFolder(const std::string& path);

// Both files can be read and have the same bytes.
bool filesAreIdentical(const std::string& first, const std::string& second);
// 1 when the installed plist is missing, no regular file, quarantined or not
// identical to the hook's, else 0.
int plistDiffersFromHook(const std::string& installedPlistPath, const std::string& hookPlistPath);
// Destination first. Data and extended attributes, into a new file renamed
// over the destination (installFile), which keeps the replaced file's mode;
// 0, or 15 on failure, the destination then as it was. Fails, copying
// nothing, when the destination's folder is one that others may change
// (secureFolderChain; it is never repaired here).
RunResult copyFileToPath(const std::string& destination, const std::string& source);
// The two copies of reinstallFromCustomHook (hook_package.h) on paths of the
// caller's choice:
// the program first (judged by programCheck as written), the plist only
// when the program was installed and the installed plist differs from the
// hook's (plistDiffersFromHook) or someone else than root could change it:
// one in order is not written again. Nothing when either folder is one that
// others may change.
RunResult reinstallFiles(const std::string& serviceDestination, const std::string& serviceSource,
                         const std::string& plistDestination, const std::string& plistSource,
                         const WrittenFileCheck& programCheck);

}  // namespace validator
