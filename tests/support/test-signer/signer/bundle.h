// A minimal signed bundle: Contents/Info.plist, Contents/MacOS/<executable>,
// Contents/Resources/..., and the resource seal
// Contents/_CodeSignature/CodeResources, bound through special slots 1 and 3
// of every slice's CodeDirectory.
#pragma once

#include <optional>

#include "tests/support/test-signer/signer/test_signer.h"

namespace test_signer {

struct BundleResource {
  std::string path;  // relative to Contents/, e.g. "Resources/strings.txt"
  Bytes content;
  bool optional = false;
};

struct BundleFaults {
  // After sealing: the first resource's content changed, the first
  // resource removed, a file no rule seals added.
  bool tamperedResource = false;
  bool missingResource = false;
  bool extraResource = false;
  // The seal written differs from the one the signature binds.
  bool tamperedSeal = false;
};

struct BundleOptions {
  std::string executableName = "vesk";
  MachOOptions machO;  // the executable; its slices get slots 1 and 3 set
  std::vector<BundleResource> resources = {{"Resources/strings.txt", bytesOf("hello\n"), false}};
  BundleFaults faults;
  // The seal to write and bind instead of codeResourcesOf(resources), as
  // it is (a signer's mistakes, other encodings, the binary form).
  std::optional<Bytes> codeResources;
};

// The Info.plist this bundle carries (XML).
Bytes bundleInfoPlist(const std::string& executableName, const std::string& identifier);
// The resource seal of the given files (XML plist with files, files2, rules, rules2).
Bytes codeResourcesOf(const std::vector<BundleResource>& resources);

// Writes the bundle into `bundleDirectory` (created, with parents).
Result<MachOFile> writeBundle(const std::string& bundleDirectory, BundleOptions options);

}  // namespace test_signer
