#include "platform/security/verifier/resource_seal.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/property_list.h"
#include "platform/security/verifier/superblob.h"
#include "vocabulary/unique_descriptor.h"

namespace platform::security {

namespace {

using validator::UniqueDescriptor;

namespace fs = std::filesystem;

Status broken(std::string message, std::uint32_t slot) {
  Status status;
  status.error = SignatureError::kResourceSealBroken;
  status.message = std::move(message);
  status.slot = slot;
  return status;
}

// What a path inside the bundle names, found one component at a time and
// never through a symbolic link: a link is judged as a link, and a path
// that runs through one names nothing of the bundle's own.
struct BundleEntry {
  enum class Kind { kMissing, kFile, kLink, kOther, kBehindLink, kUnreadable } kind;
  UniqueDescriptor file;         // kFile: open for reading
  std::string linkTarget;  // kLink: the link's text
};

std::vector<std::string> componentsOf(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t slash = key.find('/', start);
    if (slash == std::string::npos) slash = key.size();
    parts.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

BundleEntry finalEntry(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return BundleEntry{
        errno == ENOENT ? BundleEntry::Kind::kMissing : BundleEntry::Kind::kUnreadable,
        UniqueDescriptor(),
        {}};
  }
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      return BundleEntry{BundleEntry::Kind::kUnreadable, UniqueDescriptor(), {}};
    }
    target.resize(static_cast<std::size_t>(length));
    return BundleEntry{BundleEntry::Kind::kLink, UniqueDescriptor(), std::move(target)};
  }
  if (!S_ISREG(info.st_mode)) return BundleEntry{BundleEntry::Kind::kOther, UniqueDescriptor(), {}};
  // Non-blocking, so that a FIFO swapped in after the stat cannot hold us.
  UniqueDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return BundleEntry{BundleEntry::Kind::kUnreadable, UniqueDescriptor(), {}};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return BundleEntry{BundleEntry::Kind::kOther, UniqueDescriptor(), {}};
  }
  return BundleEntry{BundleEntry::Kind::kFile, std::move(file), {}};
}

// `key` must be a contained path (isContainedPath).
BundleEntry lookUp(int contents, const std::string& key) {
  auto parts = componentsOf(key);
  UniqueDescriptor folder(::fcntl(contents, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return BundleEntry{BundleEntry::Kind::kUnreadable, UniqueDescriptor(), {}};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    struct stat info {};
    if (::fstatat(folder.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return BundleEntry{errno == ENOENT || errno == ENOTDIR ? BundleEntry::Kind::kMissing
                                                             : BundleEntry::Kind::kUnreadable,
                         UniqueDescriptor(),
                         {}};
    }
    if (S_ISLNK(info.st_mode)) return BundleEntry{BundleEntry::Kind::kBehindLink, UniqueDescriptor(), {}};
    if (!S_ISDIR(info.st_mode)) return BundleEntry{BundleEntry::Kind::kMissing, UniqueDescriptor(), {}};
    UniqueDescriptor next(
        ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return BundleEntry{BundleEntry::Kind::kUnreadable, UniqueDescriptor(), {}};
    folder = std::move(next);
  }
  return finalEntry(folder.get(), parts.back());
}

// H(file) read in chunks, so that a large resource needs no buffer of its
// size. Nullopt when the file cannot be read.
std::optional<std::vector<std::uint8_t>> digestOfFile(std::uint8_t hashType, int file) {
  EvpMdCtxHandle context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex2(context.get(), evpDigestFor(hashType), nullptr) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    ssize_t count = ::read(file, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(count)) != 1) {
      return std::nullopt;
    }
  }
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
  digest.resize(std::min<std::size_t>(length, hashSizeOf(hashType)));
  return digest;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(int file) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    ssize_t count = ::read(file, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + count);
  }
}

// Contents/ of the bundle whose main executable is `executable`, if the
// path has that shape.
std::optional<fs::path> bundleContents(const std::string& executable) {
  fs::path folder = fs::path(executable).parent_path();
  if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") {
    return std::nullopt;
  }
  return folder.parent_path();
}

bool sameDigest(const std::vector<std::uint8_t>& actual, const std::uint8_t* expected,
                std::size_t length) {
  return actual.size() == length && std::equal(actual.begin(), actual.end(), expected);
}

// Keys are paths relative to Contents/ in their one spelling; anything
// that could leave the bundle, or name an entry under a second name, is
// refused rather than followed.
bool isContainedPath(const std::string& key) {
  if (key.empty() || key.front() == '/') return false;
  for (const auto& part : componentsOf(key)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::optional<std::string> stringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  std::free(text);
  return value;
}

Status checkSealedLink(const BundleEntry& found, const std::string& key, plist_t symlink) {
  auto sealed = stringValue(symlink);
  if (!sealed) return broken("resource entry has a symlink that is not a text: " + key, 3);
  if (found.kind == BundleEntry::Kind::kFile) {
    return broken("sealed symbolic link is now a file: " + key, 3);
  }
  if (found.kind != BundleEntry::Kind::kLink) {
    return broken("sealed symbolic link is not a symbolic link: " + key, 3);
  }
  if (found.linkTarget != *sealed) return broken("sealed symbolic link was changed: " + key, 3);
  return Status::success();
}

Status checkSealedContent(BundleEntry& found, const std::string& key, plist_t entry) {
  std::uint8_t hashType = kHashTypeSha256;
  plist_t hash = plist_dict_get_item(entry, "hash2");
  if (hash == nullptr) {
    hash = plist_dict_get_item(entry, "hash");
    hashType = kHashTypeSha1;
  }
  if (hash == nullptr || plist_get_node_type(hash) != PLIST_DATA) {
    return broken("resource entry without a file hash is not supported: " + key, 3);
  }
  if (found.kind == BundleEntry::Kind::kLink) {
    return broken("sealed resource is now a symbolic link: " + key, 3);
  }
  if (found.kind != BundleEntry::Kind::kFile) {
    return broken("sealed resource is not a regular file: " + key, 3);
  }
  auto actual = digestOfFile(hashType, found.file.get());
  if (!actual) return broken("sealed resource cannot be read: " + key, 3);
  char* expected = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(hash, &expected, &length);
  bool same = sameDigest(*actual, reinterpret_cast<const std::uint8_t*>(expected), length);
  std::free(expected);
  if (!same) return broken("sealed resource was modified: " + key, 3);
  return Status::success();
}

// Only an optional entry may be absent; one that is there, in whatever
// form, must be what was sealed.
Status checkSealedFile(int contents, const std::string& key, plist_t entry) {
  if (!isContainedPath(key))
    return broken("resource seal names a path outside the bundle: " + key, 3);
  if (plist_get_node_type(entry) != PLIST_DICT)
    return broken("resource entry is not a dictionary: " + key, 3);
  plist_t optional = plist_dict_get_item(entry, "optional");
  std::uint8_t isOptional = 0;
  if (optional != nullptr && plist_get_node_type(optional) == PLIST_BOOLEAN) {
    plist_get_bool_val(optional, &isOptional);
  }
  BundleEntry found = lookUp(contents, key);
  switch (found.kind) {
    case BundleEntry::Kind::kMissing:
      if (isOptional) return Status::success();
      return broken("sealed resource is missing: " + key, 3);
    case BundleEntry::Kind::kBehindLink:
      return broken("sealed resource lies behind a symbolic link: " + key, 3);
    case BundleEntry::Kind::kUnreadable:
      return broken("sealed resource cannot be read: " + key, 3);
    default:
      break;
  }
  plist_t symlink = plist_dict_get_item(entry, "symlink");
  if (symlink != nullptr) return checkSealedLink(found, key, symlink);
  return checkSealedContent(found, key, entry);
}

// One rules2 entry: a POSIX extended regular expression over the path
// relative to Contents/, its weight, and whether it omits what it matches.
struct SealRule {
  regex_t pattern{};
  double weight = 1;
  bool omit = false;
};

class SealRules {
 public:
  SealRules() = default;
  SealRules(const SealRules&) = delete;
  SealRules& operator=(const SealRules&) = delete;
  ~SealRules() {
    for (auto& rule : rules_) regfree(&rule.pattern);
  }

  // False when a pattern does not compile: such a seal is refused.
  bool add(const char* pattern, plist_t value) {
    SealRule rule;
    if (regcomp(&rule.pattern, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    if (plist_get_node_type(value) == PLIST_DICT) {
      plist_t weight = plist_dict_get_item(value, "weight");
      if (weight != nullptr && plist_get_node_type(weight) == PLIST_REAL) {
        plist_get_real_val(weight, &rule.weight);
      }
      plist_t omit = plist_dict_get_item(value, "omit");
      std::uint8_t isOmitted = 0;
      if (omit != nullptr && plist_get_node_type(omit) == PLIST_BOOLEAN) {
        plist_get_bool_val(omit, &isOmitted);
      }
      rule.omit = isOmitted != 0;
    }
    rules_.push_back(rule);
    return true;
  }

  // The heaviest matching rule decides; a path no rule matches is not sealed.
  bool omits(const std::string& path) const {
    const SealRule* best = nullptr;
    for (const auto& rule : rules_) {
      if (regexec(&rule.pattern, path.c_str(), 0, nullptr, 0) == 0 &&
          (best == nullptr || rule.weight > best->weight)) {
        best = &rule;
      }
    }
    return best == nullptr || best->omit;
  }

 private:
  std::vector<SealRule> rules_;
};

bool readRules(plist_t root, SealRules& rules) {
  plist_t section = plist_dict_get_item(root, "rules2");
  if (section == nullptr || plist_get_node_type(section) != PLIST_DICT) return true;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(section, &iterator);
  bool sound = true;
  while (sound) {
    char* pattern = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(section, iterator, &pattern, &value);
    if (pattern == nullptr) break;
    sound = rules.add(pattern, value);
    std::free(pattern);
  }
  std::free(iterator);
  return sound;
}

// Every entry the bundle holds, file, link or anything else, must be
// listed by the seal or omitted by its rules: an entry nobody sealed could
// have been added by anyone. Links are entries in their own right and never
// followed; each entry is named by its own path, not by what it points at.
// The main executable, Info.plist and _CodeSignature/ are bound by the
// CodeDirectory instead.
class UnsealedEntryWalk {
 public:
  UnsealedEntryWalk(const std::string& executableName, plist_t files, const SealRules& rules)
      : executable_("MacOS/" + executableName), files_(files), rules_(rules) {}

  Status walk(const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    fs::directory_iterator entries(folder, error), end;
    for (; !error && entries != end; entries.increment(error)) {
      std::string relative = prefix + entries->path().filename().string();
      fs::file_status status = entries->symlink_status(error);
      if (error) break;
      if (fs::is_directory(status)) {
        if (relative == "_CodeSignature") continue;
        auto inner = walk(entries->path(), relative + "/");
        if (!inner.ok()) return inner;
        continue;
      }
      if (relative == "Info.plist" || relative == executable_) continue;
      if (plist_dict_get_item(files_, relative.c_str()) == nullptr && !rules_.omits(relative)) {
        return broken("unsealed file in the bundle: " + relative, 3);
      }
    }
    if (error) return broken("cannot list the bundle: " + error.message(), 3);
    return Status::success();
  }

 private:
  std::string executable_;
  plist_t files_;
  const SealRules& rules_;
};

Status checkSealedFiles(const fs::path& contents, int contentsFolder,
                        const std::string& executableName, const std::vector<std::uint8_t>& seal) {
  PlistHandle owner = readOnePropertyList(ByteView(seal.data(), seal.size()));
  plist_t root = owner.get();
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    return broken("_CodeSignature/CodeResources is not a property list", 3);
  }
  plist_t files = plist_dict_get_item(root, "files2");
  if (files == nullptr || plist_get_node_type(files) != PLIST_DICT) {
    return broken("_CodeSignature/CodeResources has no files2 section", 3);
  }
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(files, &iterator);
  Status status = Status::success();
  while (status.ok()) {
    char* key = nullptr;
    plist_t entry = nullptr;
    plist_dict_next_item(files, iterator, &key, &entry);
    if (key == nullptr) break;
    status = checkSealedFile(contentsFolder, key, entry);
    std::free(key);
  }
  std::free(iterator);
  if (!status.ok()) return status;
  SealRules rules;
  if (!readRules(root, rules)) return broken("resource rule does not compile", 3);
  return UnsealedEntryWalk(executableName, files, rules).walk(contents, "");
}

Status checkBoundFile(int contents, const std::string& key, const CodeDirectory& cd,
                      std::uint32_t slot, std::vector<std::uint8_t>& bytes) {
  std::string name = key.substr(key.rfind('/') + 1);
  BundleEntry found = lookUp(contents, key);
  std::optional<std::vector<std::uint8_t>> read;
  if (found.kind == BundleEntry::Kind::kFile) read = readWholeFile(found.file.get());
  if (!read) return broken("sealed bundle file is missing: " + name, slot);
  bytes = std::move(*read);
  ByteView expected = cd.specialSlot(slot);
  if (!sameDigest(digestOf(cd.hashType, ByteView(bytes.data(), bytes.size())), expected.data(),
                  expected.size())) {
    return broken(name + " does not match special slot -" + std::to_string(slot), slot);
  }
  return Status::success();
}

}  // namespace

Status checkResourceSeal(const std::string& executablePath, const CodeDirectory& cd,
                         std::optional<ByteView> embeddedInfoPlist, bool skipBundleFiles) {
  bool sealsInfo =
      cd.nSpecialSlots >= kSlotInfoPlist && !cd.specialSlot(kSlotInfoPlist).isAllZero();
  bool sealsResources = cd.nSpecialSlots >= kSlotResourceDirectory &&
                        !cd.specialSlot(kSlotResourceDirectory).isAllZero();
  if (!sealsInfo && !sealsResources) return Status::success();
  auto contents = bundleContents(executablePath);
  if (!contents) {
    // A standalone tool seals the Info.plist it carries in __TEXT.
    if (sealsResources && !skipBundleFiles) {
      return broken("bundle files are sealed but the code is not inside a bundle",
                    kSlotResourceDirectory);
    }
    if (!sealsInfo) return Status::success();
    if (!embeddedInfoPlist) {
      return broken("Info.plist is sealed but the code carries none and is not in a bundle",
                    kSlotInfoPlist);
    }
    ByteView expected = cd.specialSlot(kSlotInfoPlist);
    if (!sameDigest(digestOf(cd.hashType, *embeddedInfoPlist), expected.data(), expected.size())) {
      return broken("embedded Info.plist does not match special slot -1", kSlotInfoPlist);
    }
    return Status::success();
  }
  if (skipBundleFiles) return Status::success();
  UniqueDescriptor folder(::open(contents->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return broken("cannot open the bundle: " + contents->string(), 3);
  std::vector<std::uint8_t> bytes;
  if (sealsInfo) {
    auto status = checkBoundFile(folder.get(), "Info.plist", cd, kSlotInfoPlist, bytes);
    if (!status.ok()) return status;
  }
  if (!sealsResources) return Status::success();
  auto status = checkBoundFile(folder.get(), "_CodeSignature/CodeResources", cd,
                               kSlotResourceDirectory, bytes);
  if (!status.ok()) return status;
  return checkSealedFiles(*contents, folder.get(), fs::path(executablePath).filename().string(),
                          bytes);
}

}  // namespace platform::security
