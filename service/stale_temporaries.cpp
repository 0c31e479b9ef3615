#include "service/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "service/install_locations.h"
#include "service/run_log_line.h"
#include "service/trusted_folders.h"
#include "vocabulary/constants.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {
namespace {

constexpr std::size_t kInstallerSuffixLength = 16;
constexpr std::size_t kMkstempSuffixLength = 6;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `entry` is prefix + suffix, the suffix of exactly `length` characters
// that all pass `allowed`.
template <typename Allowed>
bool isPrefixAndSuffix(std::string_view entry, std::string_view prefix, std::size_t length,
                       Allowed allowed) {
  if (entry.size() != prefix.size() + length || !entry.starts_with(prefix)) return false;
  const std::string_view suffix = entry.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), allowed);
}

bool isRootsRegularFileAt(int folderFd, const char* name) {
  struct stat status {};
  return ::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == 0;
}

struct TemporaryPlace {
  std::string folder;
  std::vector<std::string> destinations;
};

std::vector<TemporaryPlace> serviceTemporaryPlaces() {
  return {{getKemClientFolderPath(), kemClientEntriesRootUses()},
          {kLaunchDaemonsFolder, {kServicePlistFileName}}};
}

}  // namespace

bool isTemporaryNameOf(std::string_view entry, std::string_view destination) {
  if (destination.empty()) return false;
  const std::string installerPrefix = "." + std::string(destination) + ".";
  const std::string mkstempPrefix = std::string(destination) + ".";
  return isPrefixAndSuffix(entry, installerPrefix, kInstallerSuffixLength, isLowerHex) ||
         isPrefixAndSuffix(entry, mkstempPrefix, kMkstempSuffixLength, isLetterOrDigit);
}

std::vector<std::string> staleTemporariesAt(int folderFd,
                                            const std::vector<std::string>& destinations) {
  std::vector<std::string> found;
  // The listing gets a descriptor of its own: closedir closes it, and the
  // caller's stays open and where it was.
  const int listingFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return found;
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    ::close(listingFd);
    return found;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const bool ours = std::any_of(destinations.begin(), destinations.end(),
                                  [&](const std::string& d) { return isTemporaryNameOf(name, d); });
    if (ours && isRootsRegularFileAt(folderFd, entry->d_name)) found.emplace_back(name);
  }
  ::closedir(listing);
  return found;
}

std::vector<std::string> removeStaleTemporariesAt(int folderFd,
                                                  const std::vector<std::string>& destinations) {
  std::vector<std::string> removed;
  for (const std::string& name : staleTemporariesAt(folderFd, destinations)) {
    if (::unlinkat(folderFd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

bool serviceStaleTemporariesPresent() {
  for (const TemporaryPlace& place : serviceTemporaryPlaces()) {
    const FolderChainLook look = lookAtFolderChain(place.folder);
    if (look.trusted() && !staleTemporariesAt(look.folder.get(), place.destinations).empty()) {
      return true;
    }
  }
  return false;
}

int removeServiceStaleTemporaries() {
  int removed = 0;
  for (const TemporaryPlace& place : serviceTemporaryPlaces()) {
    const FolderChainLook look = lookAtFolderChain(place.folder);
    if (!look.trusted()) continue;
    for (const std::string& name :
         removeStaleTemporariesAt(look.folder.get(), place.destinations)) {
      logInfo("Removed a stale temporary file: " + place.folder + "/" + name);
      ++removed;
    }
  }
  return removed;
}

}  // namespace validator
