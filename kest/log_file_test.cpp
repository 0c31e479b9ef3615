#include "kest/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysinfo/testing/fake_system_services.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
  static std::string contentOf(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const std::string& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Only used as a scratch folder here.
  platform::sysinfo::testing::ScopedConsoleHome folder_;
};

TEST_F(LogFileTest, AppendCreatesMissingFileAndSaysSo) {
  LogFile file;
  ASSERT_TRUE(file.openForAppend(path("run.log")));
  EXPECT_TRUE(file.is_open());
  EXPECT_TRUE(file.wasCreated());
  EXPECT_TRUE(file.writeLine("first"));
  file.close();
  EXPECT_TRUE(file.good());

  ASSERT_TRUE(file.openForAppend(path("run.log")));
  EXPECT_FALSE(file.wasCreated());
  EXPECT_TRUE(file.writeLine("second"));
  EXPECT_TRUE(file.flush());
  file.close();
  EXPECT_EQ(contentOf(path("run.log")), "first\nsecond\n");
}

TEST_F(LogFileTest, SetModeOnDescriptorBeatsRestrictiveUmask) {
  const mode_t previous = ::umask(077);
  LogFile file;
  const bool opened = file.openForAppend(path("new.log"));
  ::umask(previous);
  ASSERT_TRUE(opened);
  EXPECT_EQ(modeOf(path("new.log")), 0600u);
  EXPECT_TRUE(file.setMode(0666));
  EXPECT_EQ(modeOf(path("new.log")), 0666u);
}

TEST_F(LogFileTest, SetModeWithoutOpenFileFails) {
  LogFile file;
  EXPECT_FALSE(file.setMode(0666));
  EXPECT_TRUE(file.fail());
}

TEST_F(LogFileTest, PlantedSymlinkIsRefusedAndTargetUntouched) {
  const std::string victim = path("victim");
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, path("run.log"));
  fs::create_symlink(path("nowhere"), path("dangling.log"));

  LogFile file;
  EXPECT_FALSE(file.openForAppend(path("run.log")));
  EXPECT_TRUE(file.fail());
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(file.openForTruncation(path("run.log")));
  EXPECT_FALSE(file.openForAppend(path("dangling.log")));
  EXPECT_FALSE(fs::exists(path("nowhere")));
  EXPECT_EQ(contentOf(victim), "precious");
}

TEST_F(LogFileTest, PlantedHardLinkIsRefusedAndTargetUntouched) {
  const std::string victim = path("victim");
  std::ofstream(victim) << "precious";
  fs::create_hard_link(victim, path("run.log"));

  LogFile file;
  EXPECT_FALSE(file.openForAppend(path("run.log")));
  EXPECT_TRUE(file.fail());
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(file.openForTruncation(path("run.log")));
  EXPECT_EQ(contentOf(victim), "precious");

  // Once it is the file's only name again, it is an ordinary log file.
  fs::remove(victim);
  EXPECT_TRUE(file.openForAppend(path("run.log")));
}

TEST_F(LogFileTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path("pipe.log").c_str(), 0666), 0);
  LogFile file;
  EXPECT_FALSE(file.openForAppend(path("pipe.log")));

  // Also with a reader waiting on the other end.
  const int reader = ::open(path("pipe.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(file.openForAppend(path("pipe.log")));
  EXPECT_FALSE(file.openForTruncation(path("pipe.log")));
  EXPECT_FALSE(file.is_open());
  ::close(reader);
}

TEST_F(LogFileTest, FolderAndDeviceAreRefused) {
  fs::create_directory(path("folder.log"));
  LogFile file;
  EXPECT_FALSE(file.openForAppend(path("folder.log")));
  EXPECT_FALSE(file.openForAppend("/dev/null"));
  EXPECT_FALSE(file.openForTruncation("/dev/null"));
  EXPECT_FALSE(file.is_open());
}

TEST_F(LogFileTest, MissingFolderFailsAndSuccessfulOpenClearsState) {
  LogFile file;
  EXPECT_FALSE(file.openForAppend(path("missing/run.log")));
  EXPECT_TRUE(file.fail());
  EXPECT_TRUE(file.openForAppend(path("run.log")));
  EXPECT_TRUE(file.good());
}

TEST_F(LogFileTest, TruncationEmptiesRegularFileInPlace) {
  std::ofstream(path("run.log")) << "old content";
  struct stat before {};
  ::stat(path("run.log").c_str(), &before);
  LogFile file;
  ASSERT_TRUE(file.openForTruncation(path("run.log")));
  EXPECT_FALSE(file.wasCreated());
  file.close();
  struct stat after {};
  ::stat(path("run.log").c_str(), &after);
  EXPECT_EQ(contentOf(path("run.log")), "");
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(LogFileTest, WritesOnFailedOrClosedFileDoNothing) {
  LogFile file;
  EXPECT_FALSE(file.writeLine("lost"));
  EXPECT_TRUE(file.bad());
  file.close();
  EXPECT_TRUE(file.fail());

  ASSERT_TRUE(file.openForAppend(path("run.log")));
  file.close();
  EXPECT_FALSE(file.writeLine("after close"));
  EXPECT_EQ(contentOf(path("run.log")), "");
}

TEST_F(LogFileTest, ClosingTwiceSetsFailState) {
  LogFile file;
  ASSERT_TRUE(file.openForAppend(path("run.log")));
  file.close();
  EXPECT_TRUE(file.good());
  file.close();
  EXPECT_TRUE(file.fail());
  EXPECT_FALSE(file.bad());
}

TEST_F(LogFileTest, FailedWriteSetsBadStateAndStopsWriting) {
  // A read-only descriptor put in place of the open one makes write(2) fail.
  LogFile file;
  ASSERT_TRUE(file.openForAppend(path("run.log")));
  const int readOnly = ::open(path("run.log").c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(::dup2(readOnly, file.descriptor()), 0);
  ::close(readOnly);
  EXPECT_FALSE(file.writeLine("cannot land"));
  EXPECT_TRUE(file.bad());
  EXPECT_FALSE(file.writeLine("nor this"));
}

TEST_F(LogFileTest, TwoWritersAppendWholeLinesInterleaved) {
  constexpr int kLinesPerWriter = 2000;
  const std::string a(700, 'a');
  const std::string b(900, 'b');
  LogFile first;
  LogFile second;
  ASSERT_TRUE(first.openForAppend(path("shared.log")));
  ASSERT_TRUE(second.openForAppend(path("shared.log")));
  std::thread writerA([&] {
    for (int i = 0; i < kLinesPerWriter; ++i) first.writeLine(a);
  });
  std::thread writerB([&] {
    for (int i = 0; i < kLinesPerWriter; ++i) second.writeLine(b);
  });
  writerA.join();
  writerB.join();
  first.close();
  second.close();

  std::ifstream in(path("shared.log"));
  int countA = 0;
  int countB = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == a) {
      ++countA;
    } else if (line == b) {
      ++countB;
    } else {
      ADD_FAILURE() << "torn line of " << line.size() << " bytes";
      break;
    }
  }
  EXPECT_EQ(countA, kLinesPerWriter);
  EXPECT_EQ(countB, kLinesPerWriter);
}

}  // namespace
}  // namespace kest
