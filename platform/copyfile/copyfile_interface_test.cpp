// The C calls of <copyfile.h> hand their descriptors, state and flags on to
// the stand-in unchanged.

#include <copyfile.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class CopyfileInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "copyfile-c-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const char* name) const { return folder_ + "/" + name; }

  std::string folder_;
};

TEST_F(CopyfileInterfaceTest, DataAndAttributesTravelBetweenDescriptors) {
  { std::ofstream(path("from")) << "service bytes"; }
  ASSERT_EQ(::setxattr(path("from").c_str(), "user.origin", "hook", 4, 0), 0);
  const int from = ::open(path("from").c_str(), O_RDONLY);
  const int to = ::open(path("to").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);

  copyfile_state_t state = copyfile_state_alloc();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(fcopyfile(from, to, state, COPYFILE_DATA | COPYFILE_XATTR), 0);
  EXPECT_EQ(copyfile_state_free(state), 0);
  ::close(from);
  ::close(to);

  std::ifstream copied(path("to"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "service bytes");
  char value[8] = {};
  EXPECT_EQ(::getxattr(path("to").c_str(), "user.origin", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "hook");
}

TEST_F(CopyfileInterfaceTest, UnknownFlagIsRefusedAndNullStateIsAllowed) {
  { std::ofstream(path("from")) << "x"; }
  const int from = ::open(path("from").c_str(), O_RDONLY);
  const int to = ::open(path("to").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  errno = 0;
  EXPECT_EQ(fcopyfile(from, to, nullptr, COPYFILE_DATA | (1u << 0)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fcopyfile(from, to, nullptr, COPYFILE_DATA), 0);
  EXPECT_EQ(copyfile_state_free(nullptr), 0);
  ::close(from);
  ::close(to);
}

}  // namespace
