#include "platform/security/verifier/resource_seal.h"

#include <plist/plist.h>
#include <regex.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/superblob.h"

namespace platform::security {

namespace {

namespace fs = std::filesystem;

using PlistHandle = std::unique_ptr<void, decltype([](plist_t p) { plist_free(p); })>;

Status broken(std::string message, std::uint32_t slot) {
  Status status;
  status.error = SignatureError::kResourceSealBroken;
  status.message = std::move(message);
  status.slot = slot;
  return status;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

// H(file) read in chunks, so that a large resource needs no buffer of its
// size. Nullopt when the path is not a regular file or cannot be read.
std::optional<std::vector<std::uint8_t>> digestOfFile(std::uint8_t hashType, const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  EvpMdCtxHandle context(EVP_MD_CTX_new());
  if (!stream || !context ||
      EVP_DigestInit_ex2(context.get(), evpDigestFor(hashType), nullptr) != 1) {
    return std::nullopt;
  }
  std::vector<char> chunk(64 * 1024);
  while (stream) {
    stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(stream.gcount())) !=
        1) {
      return std::nullopt;
    }
  }
  if (stream.bad()) return std::nullopt;
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
  digest.resize(std::min<std::size_t>(length, hashSizeOf(hashType)));
  return digest;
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

// Keys are paths relative to Contents/; anything that could leave the
// bundle is refused rather than followed.
bool isContainedPath(const std::string& key) {
  fs::path relative(key);
  if (key.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

Status checkSealedFile(const fs::path& contents, const std::string& key, plist_t entry) {
  if (!isContainedPath(key))
    return broken("resource seal names a path outside the bundle: " + key, 3);
  if (plist_get_node_type(entry) != PLIST_DICT)
    return broken("resource entry is not a dictionary: " + key, 3);
  plist_t optional = plist_dict_get_item(entry, "optional");
  std::uint8_t isOptional = 0;
  if (optional != nullptr && plist_get_node_type(optional) == PLIST_BOOLEAN) {
    plist_get_bool_val(optional, &isOptional);
  }
  std::uint8_t hashType = kHashTypeSha256;
  plist_t hash = plist_dict_get_item(entry, "hash2");
  if (hash == nullptr) {
    hash = plist_dict_get_item(entry, "hash");
    hashType = kHashTypeSha1;
  }
  if (hash == nullptr || plist_get_node_type(hash) != PLIST_DATA) {
    return broken("resource entry without a file hash is not supported: " + key, 3);
  }
  auto actual = digestOfFile(hashType, contents / key);
  if (!actual) {
    if (isOptional) return Status::success();
    return broken("sealed resource is missing: " + key, 3);
  }
  char* expected = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(hash, &expected, &length);
  bool same = sameDigest(*actual, reinterpret_cast<const std::uint8_t*>(expected), length);
  std::free(expected);
  if (!same) return broken("sealed resource was modified: " + key, 3);
  return Status::success();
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

// Files the bundle holds that the seal neither lists nor omits could be
// added by anyone; refuse them. The main executable, Info.plist and the
// seal itself are bound by the CodeDirectory instead.
Status checkNoUnsealedFiles(const fs::path& contents, const std::string& executableName,
                            plist_t files, const SealRules& rules) {
  std::error_code error;
  fs::recursive_directory_iterator walk(contents, error), end;
  for (; !error && walk != end; walk.increment(error)) {
    if (walk->is_directory(error) && !walk->is_symlink(error)) continue;
    std::string relative = fs::relative(walk->path(), contents, error).generic_string();
    if (relative == "Info.plist" || relative == "MacOS/" + executableName ||
        relative.rfind("_CodeSignature/", 0) == 0) {
      continue;
    }
    if (plist_dict_get_item(files, relative.c_str()) == nullptr && !rules.omits(relative)) {
      return broken("unsealed file in the bundle: " + relative, 3);
    }
  }
  if (error) return broken("cannot list the bundle: " + error.message(), 3);
  return Status::success();
}

Status checkSealedFiles(const fs::path& contents, const std::string& executableName,
                        const std::vector<std::uint8_t>& seal) {
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(seal.data()),
                 static_cast<std::uint32_t>(seal.size()), &root);
  PlistHandle owner(root);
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
    status = checkSealedFile(contents, key, entry);
    std::free(key);
  }
  std::free(iterator);
  if (!status.ok()) return status;
  SealRules rules;
  if (!readRules(root, rules)) return broken("resource rule does not compile", 3);
  return checkNoUnsealedFiles(contents, executableName, files, rules);
}

Status checkBoundFile(const fs::path& file, const CodeDirectory& cd, std::uint32_t slot,
                      std::vector<std::uint8_t>& bytes) {
  auto read = readWholeFile(file);
  if (!read) return broken("sealed bundle file is missing: " + file.filename().string(), slot);
  bytes = std::move(*read);
  ByteView expected = cd.specialSlot(slot);
  if (!sameDigest(digestOf(cd.hashType, ByteView(bytes.data(), bytes.size())), expected.data(),
                  expected.size())) {
    return broken(
        file.filename().string() + " does not match special slot -" + std::to_string(slot), slot);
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
  std::vector<std::uint8_t> bytes;
  if (sealsInfo) {
    auto status = checkBoundFile(*contents / "Info.plist", cd, kSlotInfoPlist, bytes);
    if (!status.ok()) return status;
  }
  if (!sealsResources) return Status::success();
  auto status = checkBoundFile(*contents / "_CodeSignature" / "CodeResources", cd,
                               kSlotResourceDirectory, bytes);
  if (!status.ok()) return status;
  return checkSealedFiles(*contents, fs::path(executablePath).filename().string(), bytes);
}

}  // namespace platform::security
