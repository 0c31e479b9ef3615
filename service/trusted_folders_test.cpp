#include "service/trusted_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vocabulary/testing/scratch_folder.h"
#include "runlog/testing/captured_run_log.h"

namespace validator {
namespace {

constexpr uid_t kOther = 1000;

struct Folder {
  mode_t mode;
  uid_t owner;
};

struct Facts {
  mode_t mode;
  uid_t owner;
  bool operator==(const Facts&) const = default;
};

class TrustedFoldersTest : public ::testing::Test {
 protected:
  // "<scratch>/a/b" with the given owners and modes for a and b.
  std::string chain(Folder a, Folder b) {
    const std::string first = scratch_.file("a");
    const std::string second = first + "/b";
    EXPECT_TRUE(std::filesystem::create_directories(second));
    for (const auto& [path, folder] : {std::pair{first, a}, std::pair{second, b}}) {
      EXPECT_EQ(::chown(path.c_str(), folder.owner, 0), 0);
      EXPECT_EQ(::chmod(path.c_str(), folder.mode), 0);
    }
    return second;
  }
  static Facts factsOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return {static_cast<mode_t>(status.st_mode & 07777), status.st_uid};
  }

  validator::testing::ScratchFolder scratch_;
  runlog::testing::CapturedRunLog runLog_{scratch_.file("run.log")};
};

// Whether the chain passes and what it looks like afterwards, for folders
// anyone may rename (not the product's) and for the product's own.
TEST_F(TrustedFoldersTest, OnlyFoldersNobodyButRootCanChangePassAndOnlyTheProductsAreRepaired) {
  struct Case {
    const char* name;
    Folder a;
    Folder b;
    bool repairable;  // the product's own from "a" down
    bool passes;
    Facts aAfter;
    Facts bAfter;
  };
  const Case cases[] = {
      {"root's alone", {0755, 0}, {0700, 0}, false, true, {0755, 0}, {0700, 0}},
      {"last writable by others", {0755, 0}, {0777, 0}, false, false, {0755, 0}, {0777, 0}},
      {"last writable by the group", {0755, 0}, {0775, 0}, false, false, {0755, 0}, {0775, 0}},
      {"last another user's", {0755, 0}, {0755, kOther}, false, false, {0755, 0}, {0755, kOther}},
      {"last sticky for all", {0755, 0}, {01777, 0}, false, false, {0755, 0}, {01777, 0}},
      {"above writable by others", {0777, 0}, {0755, 0}, false, false, {0777, 0}, {0755, 0}},
      {"above sticky, last root's", {01777, 0}, {0755, 0}, false, true, {01777, 0}, {0755, 0}},
      {"product's, last open to all", {0755, 0}, {0777, 0}, true, true, {0755, 0}, {0755, 0}},
      {"product's, last another user's",
       {0755, 0},
       {0775, kOther},
       true,
       true,
       {0755, 0},
       {0755, 0}},
      {"product's, above open to all", {0777, kOther}, {0777, 0}, true, true, {0755, 0}, {0755, 0}},
      // Its owner could rename it away while it was repaired.
      {"product's, below a sticky folder",
       {01777, 0},
       {0755, kOther},
       true,
       false,
       {01777, 0},
       {0755, kOther}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = chain(c.a, c.b);
    const std::string a = scratch_.file("a");
    EXPECT_EQ(secureFolderChain(folder, c.repairable ? a : ""), c.passes);
    EXPECT_EQ(factsOf(a), c.aAfter);
    EXPECT_EQ(factsOf(folder), c.bAfter);
    std::filesystem::remove_all(a);
  }
}

TEST_F(TrustedFoldersTest, RepairAndRefusalAreLoggedWithTheFolder) {
  const std::string folder = chain({0755, 0}, {0777, 0});
  ASSERT_TRUE(secureFolderChain(folder, folder));
  EXPECT_EQ(runLog_.messages(),
            (std::vector<std::string>{
                "Checking permissions of the file at path " + folder,
                "Folder permissions reinstated (owner root, not writable by group or others): " +
                    folder}));
  ASSERT_EQ(::chmod(folder.c_str(), 0757), 0);
  EXPECT_FALSE(secureFolderChain(folder + "/", ""));
  EXPECT_EQ(
      runLog_.messages().back(),
      "Folder that others may change; nothing is installed into or trusted from it: " + folder);
  EXPECT_TRUE(secureFolderChain(folder, folder)) << "a trailing slash names the same folder";
}

TEST_F(TrustedFoldersTest, LinksMissingFoldersAndFilesNeverPass) {
  const std::string folder = chain({0755, 0}, {0755, 0});
  const std::string link = scratch_.file("link");
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  const std::string file = scratch_.write("file", "x");
  for (const std::string& path :
       {link, link + "/", scratch_.file("absent"), file, scratch_.file("a/../a/b"),
        std::string("relative/path"), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(secureFolderChain(path, scratch_.path()));
  }
  const std::vector<std::string> lines = runLog_.messages();
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_TRUE(secureFolderChain(folder, ""));
}

TEST(FolderOfPath, IsThePathWithoutItsLastName) {
  EXPECT_EQ(folderOfPath("/Library/LaunchDaemons/x.plist"), "/Library/LaunchDaemons");
  EXPECT_EQ(folderOfPath("/x.plist"), "/");
}

}  // namespace
}  // namespace validator
