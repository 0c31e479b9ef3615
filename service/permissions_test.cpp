#include "service/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runlog/testing/captured_run_log.h"
#include "service/testing/child_process.h"
#include "vocabulary/run_result.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

struct Masks {
  mode_t owner;
  mode_t group;
  mode_t other;
};
constexpr Masks kPlistMasks{0700, 0050, 0005};
constexpr Masks kAnalyticsMasks{0600, 0040, 0004};

class PermissionsTest : public ::testing::Test {
 protected:
  std::string fileWithMode(const std::string& name, mode_t mode) {
    const std::string path = scratch_.write(name, "x");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  static bool needsRepair(const std::string& path, Masks masks) {
    return checkFilePermissions(path, masks.owner, masks.group, masks.other);
  }

  validator::testing::ScratchFolder scratch_;
  runlog::testing::CapturedRunLog runLog_{scratch_.file("run.log")};
};

TEST_F(PermissionsTest, CheckAsksForEveryRequiredBitAndNoOther) {
  struct Case {
    mode_t mode;
    Masks masks;
    bool needsRepair;
  };
  const Case cases[] = {
      {0755, kPlistMasks, false},     {0777, kPlistMasks, false},    {04755, kPlistMasks, false},
      {0754, kPlistMasks, true},      {0745, kPlistMasks, true},     {0655, kPlistMasks, true},
      {0644, kPlistMasks, true},      {0000, kPlistMasks, true},     {0644, kAnalyticsMasks, false},
      {0666, kAnalyticsMasks, false}, {0640, kAnalyticsMasks, true}, {0604, kAnalyticsMasks, true},
      {0444, kAnalyticsMasks, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needsRepair(fileWithMode("file", c.mode), c.masks), c.needsRepair)
        << std::oct << c.mode << " against " << c.masks.owner << c.masks.group << c.masks.other;
  }
}

TEST_F(PermissionsTest, FailingPlistIsRepairedTo0755) {
  const std::string plist = fileWithMode("plist", 0754);
  ASSERT_TRUE(needsRepair(plist, kPlistMasks));
  EXPECT_EQ(setFilePermissions(plist, 0755), 0);
  EXPECT_EQ(modeOf(plist), 0755u);
  EXPECT_FALSE(needsRepair(plist, kPlistMasks));
}

TEST_F(PermissionsTest, FailingAnalyticsFileIsRepairedTo0644) {
  const std::string record = fileWithMode("record", 0640);
  ASSERT_TRUE(needsRepair(record, kAnalyticsMasks));
  EXPECT_EQ(setFilePermissions(record, 0644), 0);
  EXPECT_EQ(modeOf(record), 0644u);
}

TEST_F(PermissionsTest, RepairSetsTheModeOutright) {
  const std::string plist = fileWithMode("plist", 0777);
  EXPECT_EQ(setFilePermissions(plist, 0755), 0);
  EXPECT_EQ(modeOf(plist), 0755u);
}

TEST_F(PermissionsTest, RepairOfAMissingFileAnswers16) {
  EXPECT_EQ(setFilePermissions(scratch_.file("absent"), 0755), kResultPermissionChangeFailed);
}

// The repair changes the file at the path itself: a link planted there is
// refused and whatever it points to keeps its mode; a FIFO is not waited on.
TEST_F(PermissionsTest, RepairNeverFollowsALinkNorWaitsOnAFifo) {
  const std::string target = fileWithMode("target", 0600);
  std::filesystem::create_symlink(target, scratch_.file("link"));
  EXPECT_EQ(setFilePermissions(scratch_.file("link"), 0644), kResultPermissionChangeFailed);
  EXPECT_EQ(modeOf(target), 0600u);
  ASSERT_EQ(::mkfifo(scratch_.file("fifo").c_str(), 0600), 0);
  const int repaired = testing::exitStatusInChild([&] {
    ::alarm(30);  // a repair that waits on the FIFO ends the child
    return setFilePermissions(scratch_.file("fifo"), 0644);
  });
  EXPECT_EQ(repaired, 0);
  EXPECT_EQ(modeOf(scratch_.file("fifo")), 0644u);
}

TEST_F(PermissionsTest, OnlyARootOwnedRegularFileNobodyElseMayWriteIsRootsAlone) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool rootsAlone;
  };
  const Case cases[] = {
      {"root 0755", 0755, 0, true},
      {"root 0700", 0700, 0, true},
      {"root 0555", 0555, 0, true},
      {"group may write", 0775, 0, false},
      {"others may write", 0757, 0, false},
      {"a user's", 0755, 1000, false},
      {"a user's read-only", 0555, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fileWithMode(c.name, c.mode);
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    EXPECT_EQ(onlyRootMayChange(path), c.rootsAlone);
  }
  const std::string rootFile = fileWithMode("root file", 0755);
  ASSERT_EQ(::chown(rootFile.c_str(), 0, 0), 0);
  std::filesystem::create_symlink(rootFile, scratch_.file("link to it"));
  EXPECT_FALSE(onlyRootMayChange(scratch_.file("link to it")));
  ASSERT_EQ(::mkfifo(scratch_.file("fifo").c_str(), 0755), 0);
  EXPECT_FALSE(onlyRootMayChange(scratch_.file("fifo")));
  EXPECT_FALSE(onlyRootMayChange(scratch_.file("absent")));
}

TEST_F(PermissionsTest, EveryCheckLogsItsPathEvenWhenTheFileIsMissing) {
  const std::string present = fileWithMode("plist", 0755);
  const std::string missing = scratch_.file("absent");
  const std::string withPercent = fileWithMode("100%d %s.plist", 0700);
  EXPECT_FALSE(needsRepair(missing, kPlistMasks));
  EXPECT_FALSE(needsRepair(present, kPlistMasks));
  EXPECT_TRUE(needsRepair(withPercent, kPlistMasks));
  const auto records = runLog_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Checking permissions of the file at path " + missing);
  EXPECT_EQ(records[1].message, "Checking permissions of the file at path " + present);
  EXPECT_EQ(records[2].message, "Checking permissions of the file at path " + withPercent);
  for (const auto& record : records) {
    EXPECT_EQ(record.label, "INFO");
    EXPECT_EQ(record.component, "KEMValidator");
  }
}

}  // namespace
}  // namespace validator
