#include "service/trusted_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    const FolderChainLook look = lookAtFolderChain(folder, c.repairable ? a : "");
    const bool unchanged =
        c.aAfter == Facts{c.a.mode, c.a.owner} && c.bAfter == Facts{c.b.mode, c.b.owner};
    EXPECT_EQ(look.trusted(), c.passes && unchanged);
    EXPECT_TRUE(look.folder.valid()) << "the folder is reached whatever the answer";
    EXPECT_EQ(factsOf(a), (Facts{c.a.mode, c.a.owner})) << "a look changes nothing";
    EXPECT_EQ(factsOf(folder), (Facts{c.b.mode, c.b.owner}));
    (void)takeBackOwnFolders(folder, c.repairable ? a : "", {});
    EXPECT_EQ(lookAtFolderChain(folder).trusted(), c.passes);
    EXPECT_EQ(factsOf(a), c.aAfter);
    EXPECT_EQ(factsOf(folder), c.bAfter);
    std::filesystem::remove_all(a);
  }
}

TEST_F(TrustedFoldersTest, TheFirstFailureIsAnsweredWithItsReason) {
  const std::string folder = chain({0777, 0}, {0755, 0});
  const std::string a = scratch_.file("a");
  const FolderChainLook open = lookAtFolderChain(folder, a);
  EXPECT_EQ(open.answer, FolderAnswer::kOthersMayChange);
  EXPECT_EQ(open.at, a);
  EXPECT_TRUE(open.canTakeBack);
  EXPECT_FALSE(lookAtFolderChain(folder, "").canTakeBack) << "not the product's own";
  ASSERT_EQ(::chmod(a.c_str(), 0755), 0);

  const FolderChainLook missing = lookAtFolderChain(folder + "/absent/deeper", a);
  EXPECT_EQ(missing.answer, FolderAnswer::kMissing);
  EXPECT_EQ(missing.at, folder + "/absent");
  EXPECT_FALSE(missing.folder.valid());

  const std::string file = scratch_.write("a/b/file", "x");
  const FolderChainLook notAFolder = lookAtFolderChain(file, a);
  EXPECT_EQ(notAFolder.answer, FolderAnswer::kNotAFolder);
  EXPECT_EQ(notAFolder.at, file);
  EXPECT_TRUE(notAFolder.canTakeBack);
  EXPECT_EQ(folderAnswerText(notAFolder.answer), "not a folder");
}

TEST_F(TrustedFoldersTest, RepairAndRefusalAreLoggedWithTheFolder) {
  const std::string folder = chain({0755, 0}, {0777, 0});
  ASSERT_EQ(takeBackOwnFolders(folder, folder, {}), TakeBackOutcome::kTakenBack);
  EXPECT_EQ(runLog_.messages(),
            (std::vector<std::string>{
                "Checking permissions of the file at path " + folder,
                "Folder permissions reinstated (owner root, not writable by group or others): " +
                    folder}));
  ASSERT_EQ(::chmod(folder.c_str(), 0757), 0);
  EXPECT_EQ(takeBackOwnFolders(folder + "/", "", {}), TakeBackOutcome::kRefused);
  EXPECT_EQ(
      runLog_.messages().back(),
      "Folder that others may change; nothing is installed into or trusted from it: " + folder);
  EXPECT_EQ(takeBackOwnFolders(folder, folder, {}), TakeBackOutcome::kTakenBack)
      << "a trailing slash names the same folder";
  EXPECT_EQ(takeBackOwnFolders(folder, folder, {}), TakeBackOutcome::kNothingToTakeBack);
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
    EXPECT_FALSE(lookAtFolderChain(path, scratch_.path()).trusted());
  }
  const std::vector<std::string> lines = runLog_.messages();
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_TRUE(lookAtFolderChain(folder, "").trusted());
}

// A link, or anything but a folder, at one of the product's own folders:
// taken away and replaced by a new folder of root's; a link's target is
// never touched, whatever it is.
TEST_F(TrustedFoldersTest, WhatStandsInPlaceOfAnOwnFolderIsReplacedByANewFolder) {
  const std::string users = chain({0755, 0}, {0777, kOther});
  const std::string mine = scratch_.write("a/b/mine", "the user's");
  ASSERT_EQ(::chown(mine.c_str(), kOther, kOther), 0);
  const std::string own = scratch_.file("own");
  ASSERT_EQ(::symlink(users.c_str(), own.c_str()), 0);
  ASSERT_EQ(takeBackOwnFolders(own, own, {}), TakeBackOutcome::kTakenBack);
  EXPECT_EQ(factsOf(own), (Facts{0755, 0}));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(own)));
  EXPECT_TRUE(std::filesystem::is_empty(own));
  EXPECT_EQ(factsOf(users), (Facts{0777, kOther})) << "the link's target is left alone";
  EXPECT_EQ(factsOf(mine).owner, kOther);
  EXPECT_EQ(readAll(mine), "the user's");
  EXPECT_EQ(runLog_.messages().at(1), "Link in place of folder removed, its target left alone: " + own);

  ASSERT_TRUE(std::filesystem::remove(own));
  scratch_.write("own", "a file");
  ASSERT_EQ(takeBackOwnFolders(own, own, {}), TakeBackOutcome::kTakenBack);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(own)));
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
    if (isMovedAsideName(entry.path().filename().string())) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readAll(aside.front()), "a file");
}

// In a folder taken back, an entry at a name root uses that is not a regular
// file of root's closed to others is moved out of the way (never followed,
// opened or chmod-ed); root's own file, even with a second name, stays.
TEST_F(TrustedFoldersTest, SuspectEntriesOfAFolderTakenBackAreMovedOutOfTheWay) {
  const std::string folder = chain({0755, 0}, {0777, kOther});
  ASSERT_TRUE(std::filesystem::create_directory(folder + "/program"));
  const std::string record = scratch_.write("a/b/record", "x");
  ASSERT_EQ(::chown(record.c_str(), kOther, kOther), 0);
  const std::string target = scratch_.write("target", "root's, 0600");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/linked").c_str()), 0);
  const std::string roots = scratch_.write("a/b/roots", "root's");
  ASSERT_EQ(::link(roots.c_str(), scratch_.file("second name").c_str()), 0);
  const std::string untouched = scratch_.write("a/b/not used", "x");
  ASSERT_EQ(::chmod(untouched.c_str(), 0666), 0);

  ASSERT_EQ(takeBackOwnFolders(folder, scratch_.file("a"), {"program", "record", "linked", "roots", "absent"}),
            TakeBackOutcome::kTakenBack);
  for (const char* name : {"program", "record", "linked"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + name)))
        << name;
  }
  EXPECT_EQ(factsOf(target), (Facts{0600, 0})) << "never followed";
  EXPECT_EQ(readAll(target), "root's, 0600");
  EXPECT_EQ(readAll(roots), "root's") << "root's own file stays, second name or not";
  EXPECT_EQ(factsOf(untouched), (Facts{0666, 0})) << "a name root does not use is left alone";
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    aside += isMovedAsideName(entry.path().filename().string()) ? 1 : 0;
  }
  EXPECT_EQ(aside, 3u);
  const auto lines = runLog_.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Entry moved out of the way to ");
                          }),
            3);
}

TEST(MovedAsideName, IsTheOnlyShapeItAnswersFor) {
  EXPECT_TRUE(isMovedAsideName(".VESKService.moved-aside-0123456789abcdef"));
  for (const char* name : {"VESKService", ".VESKService.0123456789abcdef",
                           ".VESKService.moved-aside-0123456789ABCDEF",
                           ".VESKService.moved-aside-0123", ".moved-aside-0123456789abcdef"}) {
    EXPECT_FALSE(isMovedAsideName(name)) << name;
  }
}

TEST(FolderOfPath, IsThePathWithoutItsLastName) {
  EXPECT_EQ(folderOfPath("/Library/LaunchDaemons/x.plist"), "/Library/LaunchDaemons");
  EXPECT_EQ(folderOfPath("/x.plist"), "/");
  EXPECT_EQ(nameOfPath("/Library/LaunchDaemons/x.plist"), "x.plist");
}

}  // namespace
}  // namespace validator
