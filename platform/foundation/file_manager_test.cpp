#include "platform/foundation/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "vocabulary/testing/scratch_folder.h"

namespace platform::foundation {
namespace {

namespace fs = std::filesystem;

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  // A test may take the folder's own permissions away; the scratch folder
  // can be removed only with them back.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string writeFile(const std::string& relative, const std::string& content) const {
    std::ofstream(path(relative), std::ios::binary) << content;
    return path(relative);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }

  validator::testing::ScratchFolder scratch_;
  std::string root_ = scratch_.path();
};

TEST_F(FileManagerTest, ItemKindFollowsFinalLinkAndTellsFolderFromFile) {
  const std::string file = writeFile("file", "abc");
  fs::create_directory(path("folder"));
  fs::create_symlink(file, path("link-to-file"));
  fs::create_symlink(path("folder"), path("link-to-folder"));
  fs::create_symlink(path("missing"), path("dangling"));

  EXPECT_EQ(itemKindAtPath(file), ItemKind::kFile);
  EXPECT_EQ(itemKindAtPath(path("folder")), ItemKind::kFolder);
  EXPECT_EQ(itemKindAtPath(path("link-to-file")), ItemKind::kFile);
  EXPECT_EQ(itemKindAtPath(path("link-to-folder")), ItemKind::kFolder);
  EXPECT_EQ(itemKindAtPath(path("dangling")), ItemKind::kNone);
  EXPECT_EQ(itemKindAtPath(path("missing")), ItemKind::kNone);
  EXPECT_EQ(itemKindAtPath(file + "/"), ItemKind::kNone);
  EXPECT_EQ(itemKindAtPath(""), ItemKind::kNone);
}

TEST_F(FileManagerTest, PathThatIsNotUtf8NamesNoItemEvenWhenOneExists) {
  const std::string bad = writeFile("bad\xFF", "x");
  EXPECT_EQ(itemKindAtPath(bad), ItemKind::kNone);
  EXPECT_EQ(fileSizeAtPath(bad), std::nullopt);
  EXPECT_FALSE(createDirectoryAtPath(path("dir\xC0\xAF")));
  EXPECT_FALSE(fs::exists(path("dir\xC0\xAF")));
}

TEST_F(FileManagerTest, SizeIsOfTheItemItselfNotTheLinkTarget) {
  const std::string file = writeFile("file", std::string(1234, 'x'));
  const std::string target = file;
  fs::create_symlink(target, path("link"));
  EXPECT_EQ(fileSizeAtPath(file), 1234);
  EXPECT_EQ(fileSizeAtPath(path("link")), static_cast<long long>(target.size()));
  EXPECT_EQ(fileSizeAtPath(writeFile("empty", "")), 0);
  EXPECT_EQ(fileSizeAtPath(path("missing")), std::nullopt);
}

TEST_F(FileManagerTest, CreateDirectoryMakesParentsAndAcceptsExistingFolder) {
  const std::string deep = path("a/b/c");
  EXPECT_TRUE(createDirectoryAtPath(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(createDirectoryAtPath(deep));
  EXPECT_TRUE(createDirectoryAtPath(path("a//b")));
  fs::create_symlink(deep, path("link-to-folder"));
  EXPECT_TRUE(createDirectoryAtPath(path("link-to-folder")));
}

TEST_F(FileManagerTest, CreateDirectoryRefusesFileAtLeafOrInTheWay) {
  const std::string file = writeFile("file", "x");
  EXPECT_FALSE(createDirectoryAtPath(file));
  EXPECT_FALSE(createDirectoryAtPath(file + "/below"));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(createDirectoryAtPath(""));
}

TEST_F(FileManagerTest, CreatedFoldersFollowTheUmaskButParentsStayUsable) {
  const mode_t previous = ::umask(0377);
  const bool created = createDirectoryAtPath(path("p/leaf"));
  ::umask(previous);
  ASSERT_TRUE(created);
  EXPECT_EQ(modeOf(path("p")), 0700u);
  EXPECT_EQ(modeOf(path("p/leaf")), 0400u);

  ::umask(022);
  EXPECT_TRUE(createDirectoryAtPath(path("q/leaf")));
  ::umask(previous);
  EXPECT_EQ(modeOf(path("q")), 0755u);
  EXPECT_EQ(modeOf(path("q/leaf")), 0755u);
}

TEST(ApplicationSupport, IsTheLocalDomainFolder) {
  EXPECT_EQ(localApplicationSupportFolder(), "/Library/Application Support");
}

TEST_F(FileManagerTest, WalkListsRelativePathsFolderFirstWithoutEnteringLinks) {
  writeFile("top.log", "");
  fs::create_directories(path("sub/deeper"));
  writeFile("sub/inner.log", "");
  writeFile("sub/deeper/deep.log", "");
  writeFile(".hidden", "");
  fs::create_directory(path("elsewhere"));
  writeFile("elsewhere/outside.log", "");
  fs::create_symlink(path("elsewhere"), path("sub/link"));

  std::vector<std::string> entries = enumerateFolderRecursively(path("sub"));
  const auto at = [&](const std::string& e) {
    return std::find(entries.begin(), entries.end(), e) - entries.begin();
  };
  std::vector<std::string> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"deeper", "deeper/deep.log", "inner.log", "link"}));
  EXPECT_LT(at("deeper"), at("deeper/deep.log"));

  entries = enumerateFolderRecursively(root_);
  EXPECT_NE(std::find(entries.begin(), entries.end(), ".hidden"), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "sub/link/outside.log"), entries.end());
}

TEST_F(FileManagerTest, WalkOfFileOrMissingPathIsEmpty) {
  EXPECT_TRUE(enumerateFolderRecursively(writeFile("file", "x")).empty());
  EXPECT_TRUE(enumerateFolderRecursively(path("missing")).empty());
}

TEST_F(FileManagerTest, WalkSkipsUnreadableSubfolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directories(path("w/closed"));
  writeFile("w/closed/secret", "");
  writeFile("w/open.log", "");
  fs::permissions(path("w/closed"), fs::perms::none);
  std::vector<std::string> entries = enumerateFolderRecursively(path("w"));
  fs::permissions(path("w/closed"), fs::perms::owner_all);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"closed", "open.log"}));
}

}  // namespace
}  // namespace platform::foundation
