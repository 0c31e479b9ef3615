/*
 * Writes signed app bundles into a scratch folder and reads them back to check how disk, seal and
 * signature relate. With no faults the three agree; with faults the disk departs from what was
 * hashed earlier. Hashes are followed in two steps: from a resource file to its entry in the seal,
 * and from the seal and Info.plist to special slots of the CodeDirectory inside the executable.
 */
#include "tests/support/test-signer/signer/bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/test-signer/signer/testing/signer_test_helpers.h"
#include "vocabulary/testing/scratch_folder.h"

namespace test_signer {
namespace {

namespace fs = std::filesystem;

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};

class BundleTest : public ::testing::Test {
 protected:
  // An empty path means no scratch folder was made; stopping here keeps the tests from writing to,
  // or removing, a relative path.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  static Bytes read(const fs::path& path) { return testing::readFile(path.string()); }

  // The files2 hash2 value the seal records for `key`, empty when absent.
  static Bytes sealedHash(const Bytes& seal, const std::string& key) {
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(seal.data()), uint32_t(seal.size()), &root);
    // Entries returned by plist_dict_get_item belong to the tree, so the root must stay owned
    // until the hash is copied out.
    std::unique_ptr<void, PlistDeleter> owned(root);
    plist_t entry = plist_dict_get_item(plist_dict_get_item(root, "files2"), key.c_str());
    if (entry == nullptr) return {};
    char* data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(plist_dict_get_item(entry, "hash2"), &data, &length);
    Bytes out(data, data + length);
    // plist_get_data_val hands over a malloc'd buffer, separate from the tree's ownership.
    std::free(data);
    return out;
  }

  fs::path contents() const { return root_ / "Contents"; }

  validator::testing::ScratchFolder folder_;
  // Initialised from folder_, so it must stay declared after it.
  fs::path root_ = folder_.path();
};

TEST_F(BundleTest, InfoPlistAndSealOnDiskAreTheBytesTheSliceBinds) {
  BundleOptions options;
  // Two slices, the second for arm64, show that each CodeDirectory binds the same pair of files.
  options.machO.slices = {SliceOptions{}, SliceOptions{}};
  options.machO.slices[1].cpu = Cpu::kArm64;
  Result<MachOFile> built = writeBundle(root_.string(), options);
  ASSERT_TRUE(built) << built.error;

  Bytes executable = read(contents() / "MacOS" / "vesk");
  EXPECT_EQ(executable, built.value->bytes);
  Bytes info = read(contents() / "Info.plist");
  Bytes seal = read(contents() / "_CodeSignature" / "CodeResources");
  for (const SliceLayout& layout : built.value->slices) {
    testing::ParsedSlice slice =
        testing::parseSlice(std::span(executable).subspan(layout.offset, layout.size));
    testing::ParsedCodeDirectory cd = testing::parseCodeDirectory(slice.blobs.at(0));
    EXPECT_EQ(cd.specialSlot(kSlotInfoPlist), slotHash(HashType::kSha256, info));
    EXPECT_EQ(cd.specialSlot(kSlotResources), slotHash(HashType::kSha256, seal));
  }
  EXPECT_EQ(sealedHash(seal, "Resources/strings.txt"),
            fullDigest(HashType::kSha256, read(contents() / "Resources" / "strings.txt")));
}

TEST_F(BundleTest, FaultsChangeTheDiskAfterSealing) {
  BundleOptions options;
  // The three faults can share one bundle because each is seen through a different comparison.
  options.faults.tamperedResource = true;
  options.faults.extraResource = true;
  options.faults.tamperedSeal = true;
  ASSERT_TRUE(writeBundle(root_.string(), options));
  Bytes seal = read(contents() / "_CodeSignature" / "CodeResources");
  // The seal holds the hash taken before the file changed.
  EXPECT_NE(sealedHash(seal, "Resources/strings.txt"),
            fullDigest(HashType::kSha256, read(contents() / "Resources" / "strings.txt")));
  EXPECT_TRUE(fs::exists(contents() / "Resources" / "unsealed.txt"));
  EXPECT_TRUE(sealedHash(seal, "Resources/unsealed.txt").empty());
  Bytes executable = read(contents() / "MacOS" / "vesk");
  testing::ParsedCodeDirectory cd =
      testing::parseCodeDirectory(testing::parseSlice(executable).blobs.at(0));
  // The slot still holds the hash of the seal as it was when the executable was signed.
  EXPECT_NE(cd.specialSlot(kSlotResources), slotHash(HashType::kSha256, seal));

  // Clears the first bundle, so that the existence check below sees only what the second build
  // wrote.
  fs::remove_all(root_);
  BundleOptions missing;
  missing.faults.missingResource = true;
  ASSERT_TRUE(writeBundle(root_.string(), missing));
  EXPECT_FALSE(fs::exists(contents() / "Resources" / "strings.txt"));
  // The seal must still list the absent file; otherwise its absence would go unnoticed.
  EXPECT_FALSE(
      sealedHash(read(contents() / "_CodeSignature" / "CodeResources"), "Resources/strings.txt")
          .empty());
}

}  // namespace
}  // namespace test_signer
