#include "platform/copyfile/quarantine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "quarantine.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = (folder_ / "program").string();
    std::ofstream(file_) << "bytes";
    if (::setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "the file system of " << folder_ << " holds no user extended attributes";
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void mark() const {
    ASSERT_EQ(::setxattr(file_.c_str(), kQuarantineAttributeName, "0083;x", 6, 0), 0);
  }

  fs::path folder_;
  std::string file_;
};

TEST_F(QuarantineTest, MarkIsSeenByPathThroughALinkAndByDescriptor) {
  const std::string link = (folder_ / "link").string();
  fs::create_symlink(file_, link);
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(pathIsQuarantined(file_));
  EXPECT_FALSE(pathIsQuarantined(link));
  EXPECT_FALSE(descriptorIsQuarantined(fd));
  mark();
  EXPECT_TRUE(pathIsQuarantined(file_));
  EXPECT_TRUE(pathIsQuarantined(link));
  EXPECT_TRUE(descriptorIsQuarantined(fd));
  ::close(fd);
  EXPECT_TRUE(pathIsQuarantined((folder_ / "absent").string())) << "nothing tells it is clean";
}

TEST_F(QuarantineTest, RemovalLeavesTheOtherAttributesAndIsQuietWhenThereIsNone) {
  mark();
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(removeQuarantine(fd));
  EXPECT_FALSE(descriptorIsQuarantined(fd));
  EXPECT_TRUE(removeQuarantine(fd)) << "a file without the mark is what was asked for";
  ::close(fd);
  char value[4] = {};
  EXPECT_EQ(::getxattr(file_.c_str(), "user.probe", value, sizeof value), 1);
  EXPECT_FALSE(removeQuarantine(-1));
}

}  // namespace
}  // namespace platform
