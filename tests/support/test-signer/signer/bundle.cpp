/*
 * Builds a small signed bundle on disk, with optional deliberate mismatches between what is signed
 * and what is written. writeBundle prepares the Info.plist and the resource seal, hands both to
 * every slice, has the executable built, and only then applies the faults and writes the files.
 * Unless the caller supplies a seal, codeResourcesOf makes it by hashing each resource with SHA-1
 * and SHA-256. Property lists are libplist trees in which a dictionary owns the nodes put into it,
 * so only the root needs a smart pointer.
 */
#include "tests/support/test-signer/signer/bundle.h"

#include <plist/plist.h>

#include <filesystem>

namespace test_signer {

namespace {

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
struct PlistTextDeleter {
  void operator()(char* p) const { plist_to_xml_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

Bytes xmlOf(plist_t root) {
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &text, &length);
  // Takes ownership before the copy, so the library's buffer is freed even if building the vector
  // throws.
  std::unique_ptr<char, PlistTextDeleter> owned(text);
  return text == nullptr ? Bytes{} : Bytes(text, text + length);
}

plist_t dataNode(const Bytes& bytes) {
  return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

plist_t ruleWithWeight(const char* flag, double weight) {
  plist_t rule = plist_new_dict();
  if (flag != nullptr) plist_dict_set_item(rule, flag, plist_new_bool(1));
  plist_dict_set_item(rule, "weight", plist_new_real(weight));
  return rule;
}

// The rule sets the platform's signer writes for a plain bundle.
void addRules(plist_t root) {
  // These patterns are only written out: codeResourcesOf does not match paths against them, so
  // changing a rule does not change which files are listed.
  plist_t rules = plist_new_dict();
  plist_dict_set_item(rules, "^Resources/", plist_new_bool(1));
  plist_dict_set_item(rules, "^Resources/.*\\.lproj/", ruleWithWeight("optional", 1000));
  plist_dict_set_item(rules, "^version.plist$", plist_new_bool(1));
  plist_dict_set_item(root, "rules", rules);

  plist_t rules2 = plist_new_dict();
  plist_dict_set_item(rules2, "^.*", plist_new_bool(1));
  plist_dict_set_item(rules2, "^Info\\.plist$", ruleWithWeight("omit", 20));
  plist_dict_set_item(rules2, "^PkgInfo$", ruleWithWeight("omit", 20));
  plist_dict_set_item(rules2, "^Resources/", ruleWithWeight(nullptr, 20));
  plist_dict_set_item(rules2, "^_CodeSignature/", ruleWithWeight("omit", 2000));
  plist_dict_set_item(rules2, "^MacOS/", ruleWithWeight("nested", 10));
  plist_dict_set_item(root, "rules2", rules2);
}

Result<bool> writeAt(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  // A directory that already exists is not an error, and the error code overload lets a failure
  // come back as a Result.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Result<bool>::failure("cannot create " + path.parent_path().string());
  return writeFile(path.string(), bytes);
}

}  // namespace

Bytes bundleInfoPlist(const std::string& executableName, const std::string& identifier) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "CFBundleExecutable", plist_new_string(executableName.c_str()));
  plist_dict_set_item(root.get(), "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  plist_dict_set_item(root.get(), "CFBundlePackageType", plist_new_string("BNDL"));
  plist_dict_set_item(root.get(), "CFBundleInfoDictionaryVersion", plist_new_string("6.0"));
  return xmlOf(root.get());
}

Bytes codeResourcesOf(const std::vector<BundleResource>& resources) {
  PlistPtr root(plist_new_dict());
  plist_t files = plist_new_dict();
  plist_t files2 = plist_new_dict();
  for (const BundleResource& resource : resources) {
    Bytes sha1 = fullDigest(HashType::kSha1, resource.content);
    Bytes sha256 = fullDigest(HashType::kSha256, resource.content);
    plist_t legacy = dataNode(sha1);
    plist_t current = plist_new_dict();
    // A second node for the same digest, since a node belongs to one parent and the other goes
    // under files.
    plist_dict_set_item(current, "hash", dataNode(sha1));
    plist_dict_set_item(current, "hash2", dataNode(sha256));
    if (resource.optional) {
      // An entry in files is bare digest data until it needs the flag, and then becomes a
      // dictionary around that data; entries in files2 are dictionaries from the start.
      plist_t wrapped = plist_new_dict();
      plist_dict_set_item(wrapped, "hash", legacy);
      plist_dict_set_item(wrapped, "optional", plist_new_bool(1));
      legacy = wrapped;
      plist_dict_set_item(current, "optional", plist_new_bool(1));
    }
    plist_dict_set_item(files, resource.path.c_str(), legacy);
    plist_dict_set_item(files2, resource.path.c_str(), current);
  }
  plist_dict_set_item(root.get(), "files", files);
  plist_dict_set_item(root.get(), "files2", files2);
  addRules(root.get());
  return xmlOf(root.get());
}

Result<MachOFile> writeBundle(const std::string& bundleDirectory, BundleOptions options) {
  using R = Result<MachOFile>;
  // Must come before the front() call below, which is undefined on an empty vector.
  if (options.machO.slices.empty()) return R::failure("a bundle needs an executable slice");
  const std::filesystem::path contents = std::filesystem::path(bundleDirectory) / "Contents";
  Bytes info =
      bundleInfoPlist(options.executableName, options.machO.slices.front().sign.identifier);
  Bytes seal = options.codeResources ? *options.codeResources : codeResourcesOf(options.resources);
  for (SliceOptions& slice : options.machO.slices) {
    slice.sign.infoPlist = info;
    slice.sign.codeResources = seal;
  }
  R built = buildMachO(options.machO);
  if (!built) return built;

  // Applied after buildMachO, so the slices were given the seal without the extra newline.
  if (options.faults.tamperedSeal) seal.push_back('\n');
  std::vector<std::pair<std::filesystem::path, Bytes>> files = {
      {contents / "Info.plist", info},
      {contents / "MacOS" / options.executableName, built.value->bytes},
      {contents / "_CodeSignature" / "CodeResources", seal},
  };
  for (size_t i = 0; i < options.resources.size(); ++i) {
    Bytes content = options.resources[i].content;
    // Changes only the copy about to be written; a computed seal has already hashed the original
    // content.
    if (i == 0 && options.faults.tamperedResource) content.push_back('!');
    // With both resource faults set, removal wins and the changed copy is dropped.
    if (i == 0 && options.faults.missingResource) continue;
    files.emplace_back(contents / options.resources[i].path, std::move(content));
  }
  if (options.faults.extraResource) {
    files.emplace_back(contents / "Resources" / "unsealed.txt", bytesOf("not in the seal\n"));
  }
  for (const auto& [path, bytes] : files) {
    // The first failure ends the run and leaves the files written so far in place.
    Result<bool> written = writeAt(path, bytes);
    if (!written) return R::failure(written.error);
  }
  return built;
}

}  // namespace test_signer
