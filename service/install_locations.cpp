#include "service/install_locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/copyfile/copyfile.h"
#include "platform/foundation/file_manager.h"
#include "vocabulary/constants.h"

namespace validator {

namespace {

constexpr char kTarvoFolderName[] = "Tarvo";
constexpr char kKemClientFolderName[] = "TarvoKEMClient";
constexpr char kServiceExecutableName[] = "VESKService";
constexpr char kDesktopCommonFolderName[] = "Tarvo Desktop Common";
constexpr char kOstrelClientFolderName[] = "TarvoOstrelClient";
constexpr mode_t kFolderMode = 0755;

std::string joinPath(const std::string& folder, const char* name) { return folder + "/" + name; }

std::string getOstrelClientFolderPath() {
  return joinPath(joinPath(getTarvoSupportFolderPath(), kDesktopCommonFolderName),
                  kOstrelClientFolderName);
}

}  // namespace

std::string getTarvoSupportFolderPath() {
  const std::string path =
      joinPath(platform::foundation::localApplicationSupportFolder(), kTarvoFolderName);
  // A folder that cannot be made is met later by whoever uses the path.
  if (!pathExists(path)) (void)createFolder(path);
  return path;
}

std::string getKemClientFolderPath() {
  return joinPath(getTarvoSupportFolderPath(), kKemClientFolderName);
}

std::string getServiceExecutablePath() {
  return joinPath(getKemClientFolderPath(), kServiceExecutableName);
}

std::string getServicePlistPath() {
  return std::string(kLaunchDaemonsFolder) + "/" + kServicePlistFileName;
}

std::string getCustomHookFolderPath() {
  return joinPath(getOstrelClientFolderPath(), kCustomHookFolderName);
}

std::string getCustomHookPlistPath() {
  return joinPath(getCustomHookFolderPath(), kServicePlistFileName);
}

std::string getCustomHookServicePath() {
  return joinPath(getOstrelClientFolderPath(), kServiceExecutableName);
}

bool pathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool serviceExecutableExists() { return pathExists(getServiceExecutablePath()); }

int getFileStatus(const std::string& path, struct stat& status) {
  return ::stat(path.c_str(), &status);
}

int createFolder(const std::string& path) { return ::mkdir(path.c_str(), kFolderMode); }

bool filesAreIdentical(const std::string& first, const std::string& second) {
  std::ifstream firstFile(first, std::ios::binary | std::ios::ate);
  std::ifstream secondFile(second, std::ios::binary | std::ios::ate);
  if (!firstFile.is_open() || !secondFile.is_open()) return false;
  if (firstFile.tellg() != secondFile.tellg()) return false;
  firstFile.seekg(0);
  secondFile.seekg(0);
  return std::equal(std::istreambuf_iterator<char>(firstFile), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(secondFile), std::istreambuf_iterator<char>());
}

int plistDiffersFromHook(const std::string& installedPlistPath, const std::string& hookPlistPath) {
  if (!pathExists(installedPlistPath)) return 1;
  return filesAreIdentical(installedPlistPath, hookPlistPath) ? 0 : 1;
}

RunResult copyFileToPath(const std::string& destination, const std::string& source) {
  platform::copyfile_state_t state = platform::copyfile_state_alloc();
  const int status = platform::copyfile(source.c_str(), destination.c_str(), state,
                                        platform::COPYFILE_DATA | platform::COPYFILE_XATTR);
  platform::copyfile_state_free(state);
  return status < 0 ? kResultPlistCopyFailed : 0;
}

RunResult reinstallFiles(const std::string& serviceDestination, const std::string& serviceSource,
                         const std::string& plistDestination, const std::string& plistSource) {
  if (copyFileToPath(serviceDestination, serviceSource) != 0) return kResultReinstallCopyFailed;
  if (copyFileToPath(plistDestination, plistSource) != 0) return kResultReinstallCopyFailed;
  return 0;
}

RunResult reinstallFromCustomHook() {
  return reinstallFiles(getServiceExecutablePath(), getCustomHookServicePath(),
                        getServicePlistPath(), getCustomHookPlistPath());
}

}  // namespace validator
