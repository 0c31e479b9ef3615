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

// A file someone else left in the middle of a line (a writer cut short by
// a full volume, or killed) gets no line glued onto that one; a file that
// ends with a line end, or is empty, gets no empty line.
TEST_F(LogFileTest, AppendedLineStartsOnALineOfItsOwnAfterATornOne) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {{"whole\ntorn", "whole\ntorn\nmine\nnext\n"},
               {"whole\n", "whole\nmine\nnext\n"},
               {"", "mine\nnext\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::ofstream(path("run.log"), std::ios::binary | std::ios::trunc) << c.before;
    LogFile file;
    ASSERT_TRUE(file.openForAppend(path("run.log")));
    EXPECT_TRUE(file.appendLine("mine\n"));
    EXPECT_TRUE(file.appendLine("next\n"));
    file.close();
    EXPECT_EQ(contentOf(path("run.log")), c.after);
  }
}

// A segment is a file of the creator's own: whatever is at the name already
// (a file, a link to one) is refused and left as it was.
TEST_F(LogFileTest, CreateNewRefusesWhateverIsThereAlready) {
  std::ofstream(path("victim")) << "precious";
  std::ofstream(path("taken")) << "theirs";
  fs::create_symlink(path("victim"), path("link"));
  fs::create_symlink(path("missing"), path("dangling"));
  for (const char* name : {"taken", "link", "dangling"}) {
    LogFile file;
    EXPECT_FALSE(file.createNew(path(name))) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(contentOf(path("victim")), "precious");
  EXPECT_EQ(contentOf(path("taken")), "theirs");
  EXPECT_FALSE(fs::exists(path("missing")));
  LogFile fresh;
  ASSERT_TRUE(fresh.createNew(path("fresh")));
  EXPECT_TRUE(fresh.wasCreated());
  EXPECT_TRUE(fresh.appendLine("one\n"));
  fresh.close();
  EXPECT_EQ(contentOf(path("fresh")), "one\n");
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

// ---- copying what a file holds ---------------------------------------------

class HeldDataCopyTest : public LogFileTest {
 protected:
  // Writes `pieces` at their offsets into a file grown to `size`; whatever
  // lies between them is a hole on a file system that keeps holes.
  std::string makeFile(const std::vector<std::pair<off_t, std::string>>& pieces, off_t size) {
    const std::string p = path("source");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [offset, bytes] : pieces) {
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
    return p;
  }
  // Whether the folder's file system tells holes from data.
  bool keepsHoles() {
    const std::string p = makeFile({{0, "x"}}, off_t{1} << 30);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    ::close(fd);
    return hole >= 0 && hole < (off_t{1} << 30);
  }
  HeldDataCopy copy(const std::string& source, long long limit) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    HeldDataCopy result = copyHeldData(in, out, limit);
    ::close(in);
    ::close(out);
    return result;
  }
  static long long allocatedBytes(const std::string& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    return static_cast<long long>(info.st_blocks) * 512;
  }
};

TEST_F(HeldDataCopyTest, DenseFileIsCopiedUpToTheLimit) {
  std::string lines;
  for (int i = 0; lines.size() < 200000; ++i) lines += "line " + std::to_string(i) + "\n";
  const off_t size = static_cast<off_t>(lines.size());
  const std::string source = makeFile({{0, lines}}, size);
  struct Case {
    long long limit;
    long long copied;
    bool cut;
  } cases[] = {
      {1LL << 40, size, false}, {size, size, false}, {size - 1, size - 1, true},
      {1000, 1000, true},       {0, 0, true},
  };
  for (const Case& c : cases) {
    const HeldDataCopy result = copy(source, c.limit);
    EXPECT_TRUE(result.complete) << c.limit;
    EXPECT_EQ(result.copied, c.copied) << c.limit;
    EXPECT_EQ(result.cutAtLimit, c.cut) << c.limit;
    EXPECT_EQ(contentOf(path("copy")), lines.substr(0, static_cast<std::size_t>(c.copied)))
        << c.limit;
  }
}

// A file made to look a terabyte long holds a few bytes: only those are
// copied, wherever they lie, in order, and the copy takes no more room.
TEST_F(HeldDataCopyTest, HolesAreLeftOutAndTheHeldBytesKeptInOrder) {
  if (!keepsHoles()) GTEST_SKIP() << "the scratch folder's file system does not keep holes";
  const off_t tiB = off_t{1} << 40;
  const std::string head = "written before the file was grown\n";
  const std::string tail = "written by a writer positioned far out\n";
  struct Case {
    const char* name;
    std::vector<std::pair<off_t, std::string>> pieces;
    off_t size;
    std::vector<std::string> inOrder;
  } cases[] = {
      {"grown to a terabyte", {{0, head}}, tiB, {head}},
      {"nothing but a hole", {}, tiB, {}},
      {"data after the hole", {{0, head}, {tiB - 4096, tail}}, tiB, {head, tail}},
  };
  for (const Case& c : cases) {
    const std::string source = makeFile(c.pieces, c.size);
    const HeldDataCopy result = copy(source, 1LL << 50);
    EXPECT_TRUE(result.complete) << c.name;
    EXPECT_FALSE(result.cutAtLimit) << c.name;
    const std::string copied = contentOf(path("copy"));
    EXPECT_EQ(result.copied, static_cast<long long>(copied.size())) << c.name;
    EXPECT_LE(result.copied, allocatedBytes(source)) << c.name;
    EXPECT_LE(allocatedBytes(path("copy")), allocatedBytes(source) + 4096) << c.name;
    // The held bytes in order; only zeros of the file system's blocks around them.
    std::size_t at = 0;
    for (const std::string& piece : c.inOrder) {
      const std::size_t found = copied.find(piece, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << piece;
      EXPECT_EQ(copied.find_first_not_of('\0', at), found) << c.name;
      at = found + piece.size();
    }
    EXPECT_EQ(copied.find_first_not_of('\0', at), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kest
