#include "platform/copyfile/copyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "platform/copyfile/quarantine.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr copyfile_flags_t kDataAndAttributes = COPYFILE_DATA | COPYFILE_XATTR;

class CopyfileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  static void write(const std::string& file, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static struct stat statOf(const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status;
  }
  static int copy(const std::string& from, const std::string& to,
                  copyfile_flags_t flags = kDataAndAttributes) {
    copyfile_state_t state = copyfile_state_alloc();
    const int result = copyfile(from.c_str(), to.c_str(), state, flags);
    const int error = errno;
    copyfile_state_free(state);
    errno = error;
    return result;
  }
  // Whether this folder's file system can hold user attributes at all.
  bool folderHoldsUserAttributes() const {
    const std::string probe = path("probe");
    write(probe, "");
    const bool holds = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return holds;
  }
  static std::string attribute(const std::string& file, const char* name) {
    char value[256] = {};
    const ssize_t size = ::getxattr(file.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("<missing>") : std::string(value, static_cast<std::size_t>(size));
  }

  validator::testing::ScratchFolder scratch_;
  fs::path folder_ = scratch_.path();
};

TEST_F(CopyfileTest, NewDestinationGetsSourceBitsPlusOwnerWriteUnderUmask) {
  const mode_t previousUmask = ::umask(022);
  write(path("src"), "payload", 0551);
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(errno, 0);
  ::umask(previousUmask);
  EXPECT_EQ(read(path("dst")), "payload");
  EXPECT_EQ(statOf(path("dst")).st_mode & 07777, 0751u);
}

TEST_F(CopyfileTest, SetIdBitsOfTheSourceAreNotCarriedOver) {
  write(path("src"), "x", 04755);
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(statOf(path("dst")).st_mode & 07000, 0u);
}

TEST_F(CopyfileTest, ExistingDestinationIsTruncatedInPlaceAndKeepsItsMode) {
  write(path("src"), "new", 0755);
  write(path("dst"), "old and much longer content", 0600);
  const ino_t inodeBefore = statOf(path("dst")).st_ino;
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(read(path("dst")), "new");
  EXPECT_EQ(statOf(path("dst")).st_ino, inodeBefore);
  EXPECT_EQ(statOf(path("dst")).st_mode & 07777, 0600u);
}

TEST_F(CopyfileTest, ReadOnlyDestinationIsWrittenAndGetsItsModeBack) {
  write(path("src"), "new");
  write(path("dst"), "old", 0444);
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(read(path("dst")), "new");
  EXPECT_EQ(statOf(path("dst")).st_mode & 07777, 0444u);
}

// Writes `text` into a file of /proc/self; false when refused.
bool writeProcSelf(const char* name, const char* text) {
  std::ofstream file(std::string("/proc/self/") + name);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// What a copy run in a child with a user namespace of its own answered: the
// child is root there, user and group 0 are those of the host, and every
// other group is unmapped, so that the kernel refuses to give a file such a
// group. kNoNamespace when no such namespace can be made here.
constexpr int kNoNamespace = 77;
int copyInNamespaceWithoutOtherGroups(const std::string& from, const std::string& to) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0 || !writeProcSelf("uid_map", "0 0 1") ||
        !writeProcSelf("setgroups", "deny") || !writeProcSelf("gid_map", "0 0 1")) {
      ::_exit(kNoNamespace);
    }
    ::_exit(copyfile(from.c_str(), to.c_str(), nullptr, COPYFILE_DATA) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(CopyfileTest, ExistingDestinationGetsItsOwnerAndSetIdBitsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write(path("src"), "new");
  write(path("dst"), "old", 0755);
  ASSERT_EQ(::chown(path("dst").c_str(), 1, 1), 0);
  ASSERT_EQ(::chmod(path("dst").c_str(), 06755), 0);  // chown took the set-id bits
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(read(path("dst")), "new");
  const struct stat after = statOf(path("dst"));
  EXPECT_EQ(after.st_uid, 1u);
  EXPECT_EQ(after.st_gid, 1u);
  EXPECT_EQ(after.st_mode & 07777, 06755u);
}

TEST_F(CopyfileTest, OwnerThatCannotBePutBackFailsNothingButLeavesTheSetIdBitsOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "the user namespace maps the host's root";
  write(path("src"), "new");
  write(path("dst"), "old", 0755);
  ASSERT_EQ(::chown(path("dst").c_str(), 0, 1), 0);
  ASSERT_EQ(::chmod(path("dst").c_str(), 04775), 0);
  const int answer = copyInNamespaceWithoutOtherGroups(path("src"), path("dst"));
  if (answer == kNoNamespace) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_EQ(answer, 0) << "the data is in place: the copy succeeded";
  EXPECT_EQ(read(path("dst")), "new");
  const struct stat after = statOf(path("dst"));
  EXPECT_EQ(after.st_gid, 1u);
  EXPECT_EQ(after.st_mode & 07777, 0775u);
}

TEST_F(CopyfileTest, SymbolicLinkAtDestinationHasItsTargetOverwritten) {
  write(path("src"), "new");
  write(path("target"), "old");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_EQ(copy(path("src"), path("link")), 0);
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read(path("target")), "new");
}

TEST_F(CopyfileTest, DanglingSymbolicLinkAtDestinationFailsAndCreatesNothing) {
  write(path("src"), "new");
  fs::create_symlink(path("nowhere"), path("link"));
  EXPECT_EQ(copy(path("src"), path("link")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(CopyfileTest, FailuresAnswerMinusOneWithTheCause) {
  write(path("src"), "x");
  fs::create_directory(path("folder"));
  write(path("kept"), "untouched");
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    copyfile_flags_t flags;
    int error;
  };
  const Case cases[] = {
      {"missing source", path("absent"), path("kept"), kDataAndAttributes, ENOENT},
      {"destination is a folder", path("src"), path("folder"), kDataAndAttributes, EISDIR},
      {"destination parent missing", path("src"), path("no/dst"), kDataAndAttributes, ENOENT},
      {"source is a folder", path("folder"), path("dst"), kDataAndAttributes, EISDIR},
      {"unsupported flag", path("src"), path("dst"), kDataAndAttributes | 1u, EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy(c.from, c.to, c.flags), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  EXPECT_EQ(read(path("kept")), "untouched");
  EXPECT_FALSE(fs::exists(path("dst")));
}

TEST_F(CopyfileTest, FifoSourceIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  auto copied = std::async(std::launch::async, [this] {
    const int result = copy(path("fifo"), path("dst"));
    return std::make_pair(result, errno);
  });
  if (copied.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Give the blocked open its writer so that the copy can end.
    const int writer = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "copying from a FIFO waited for a writer";
  }
  const auto [result, error] = copied.get();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ENOTSUP);
  EXPECT_FALSE(fs::exists(path("dst")));
}

TEST_F(CopyfileTest, SameFileAsSourceAndDestinationIsLeftAlone) {
  write(path("src"), "keep me");
  fs::create_hard_link(path("src"), path("alias"));
  EXPECT_EQ(copy(path("src"), path("alias")), 0);
  EXPECT_EQ(read(path("src")), "keep me");
}

TEST_F(CopyfileTest, EmptySourceEmptiesTheDestination) {
  write(path("src"), "");
  write(path("dst"), "old");
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(read(path("dst")), "");
}

TEST_F(CopyfileTest, LargeSourceIsCopiedWhole) {
  std::string big(300 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write(path("src"), big);
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(read(path("dst")), big);
}

TEST_F(CopyfileTest, AttributesAreCarriedOverAndStaleOnesRemoved) {
  if (!folderHoldsUserAttributes()) {
    GTEST_SKIP() << "the file system of " << folder_ << " holds no user extended attributes";
  }
  write(path("src"), "x");
  write(path("dst"), "y");
  ASSERT_EQ(::setxattr(path("src").c_str(), "user.origin", "hook", 4, 0), 0);
  ASSERT_EQ(::setxattr(path("src").c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(::setxattr(path("dst").c_str(), "user.stale", "old", 3, 0), 0);
  ASSERT_EQ(copy(path("src"), path("dst")), 0);
  EXPECT_EQ(attribute(path("dst"), "user.origin"), "hook");
  EXPECT_EQ(attribute(path("dst"), "user.empty"), "");
  EXPECT_EQ(attribute(path("dst"), "user.stale"), "<missing>");
}

TEST_F(CopyfileTest, DataOnlyCopyLeavesAttributesAlone) {
  if (!folderHoldsUserAttributes()) {
    GTEST_SKIP() << "the file system of " << folder_ << " holds no user extended attributes";
  }
  write(path("src"), "x");
  write(path("dst"), "y");
  ASSERT_EQ(::setxattr(path("src").c_str(), "user.origin", "hook", 4, 0), 0);
  ASSERT_EQ(::setxattr(path("dst").c_str(), "user.own", "mine", 4, 0), 0);
  ASSERT_EQ(copy(path("src"), path("dst"), COPYFILE_DATA), 0);
  EXPECT_EQ(read(path("dst")), "x");
  EXPECT_EQ(attribute(path("dst"), "user.origin"), "<missing>");
  EXPECT_EQ(attribute(path("dst"), "user.own"), "mine");
}

// The quarantine travels as the system's copyfile carries it: the source's
// mark reaches the destination whatever the flags, and a destination's own
// mark is never taken off by a copy, through the path and the descriptor
// form alike.
TEST_F(CopyfileTest, QuarantineTravelsWhateverTheFlagsAndIsNeverRemoved) {
  if (!folderHoldsUserAttributes()) {
    GTEST_SKIP() << "the file system of " << folder_ << " holds no user extended attributes";
  }
  struct Case {
    const char* situation;
    const char* sourceMark;       // null: clean
    const char* destinationMark;  // null: clean (or no destination yet)
    copyfile_flags_t flags;
    bool destinationExists;
    const char* expected;
  };
  const Case cases[] = {
      {"quarantined source, new destination", "0083;src", nullptr, kDataAndAttributes, false,
       "0083;src"},
      {"quarantined source, data only", "0083;src", nullptr, COPYFILE_DATA, true, "0083;src"},
      {"quarantined source over a quarantined destination", "0083;src", "0081;dst",
       kDataAndAttributes, true, "0083;src"},
      {"clean source keeps the destination's mark", nullptr, "0081;dst", kDataAndAttributes, true,
       "0081;dst"},
      {"clean source, clean destination", nullptr, nullptr, kDataAndAttributes, true,
       "<missing>"},
  };
  for (const bool descriptorForm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(descriptorForm ? "fcopyfile: " : "copyfile: ") + c.situation);
      fs::remove(path("src"));
      fs::remove(path("dst"));
      write(path("src"), "hook program");
      ASSERT_EQ(::setxattr(path("src").c_str(), "user.origin", "hook", 4, 0), 0);
      if (c.sourceMark != nullptr) {
        ASSERT_EQ(::setxattr(path("src").c_str(), kQuarantineAttributeName, c.sourceMark,
                             std::string(c.sourceMark).size(), 0),
                  0);
      }
      if (c.destinationExists || descriptorForm) write(path("dst"), "old", 0600);
      if (c.destinationMark != nullptr) {
        ASSERT_EQ(::setxattr(path("dst").c_str(), kQuarantineAttributeName, c.destinationMark,
                             std::string(c.destinationMark).size(), 0),
                  0);
      }
      if (descriptorForm) {
        const int from = ::open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
        const int to = ::open(path("dst").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        EXPECT_EQ(fcopyfile(from, to, nullptr, c.flags), 0);
        ::close(from);
        ::close(to);
      } else {
        EXPECT_EQ(copy(path("src"), path("dst"), c.flags), 0);
      }
      EXPECT_EQ(read(path("dst")), "hook program");
      EXPECT_EQ(attribute(path("dst"), kQuarantineAttributeName), c.expected);
      EXPECT_EQ(attribute(path("dst"), "user.origin"),
                (c.flags & COPYFILE_XATTR) != 0 ? "hook" : "<missing>");
      EXPECT_EQ(attribute(path("src"), kQuarantineAttributeName),
                c.sourceMark != nullptr ? c.sourceMark : "<missing>")
          << "the source is left as it was";
    }
  }
}

TEST_F(CopyfileTest, NullStateIsAccepted) {
  write(path("src"), "x");
  EXPECT_EQ(copyfile(path("src").c_str(), path("dst").c_str(), nullptr, kDataAndAttributes), 0);
  EXPECT_EQ(read(path("dst")), "x");
  EXPECT_EQ(copyfile_state_free(nullptr), 0);
}

// The descriptor form copies between files the caller opened and owns: it
// leaves their modes and names alone and refuses a source that is no
// regular file.
TEST_F(CopyfileTest, DescriptorCopyWritesDataAndAttributesIntoTheOpenFile) {
  write(path("src"), "program bytes", 0755);
  const bool attributes = folderHoldsUserAttributes();
  if (attributes) {
    ASSERT_EQ(::setxattr(path("src").c_str(), "user.origin", "hook", 4, 0), 0);
  }
  const int from = ::open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  copyfile_state_t state = copyfile_state_alloc();
  EXPECT_EQ(fcopyfile(from, to, state, kDataAndAttributes), 0);
  copyfile_state_free(state);
  ::close(from);
  ::close(to);
  EXPECT_EQ(read(path("dst")), "program bytes");
  EXPECT_EQ(statOf(path("dst")).st_mode & 07777, 0600u) << "the mode is the caller's";
  if (attributes) {
    EXPECT_EQ(attribute(path("dst"), "user.origin"), "hook");
  }
}

// A destination that cannot carry the quarantine (a pipe holds no
// attributes) still gets the data, and the copy succeeds, as the system's
// copyfile leaves the marking to the kernel then.
TEST_F(CopyfileTest, DescriptorCopyGoesOnWhenTheDestinationCannotTakeTheQuarantine) {
  if (!folderHoldsUserAttributes()) {
    GTEST_SKIP() << "the file system of " << folder_ << " holds no user extended attributes";
  }
  write(path("src"), "program bytes", 0755);
  ASSERT_EQ(::setxattr(path("src").c_str(), kQuarantineAttributeName, "0083;src", 8, 0), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ASSERT_NE(::fsetxattr(pipeEnds[1], kQuarantineAttributeName, "0083;src", 8, 0), 0)
      << "a pipe that takes attributes shows nothing here";
  const int from = ::open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  errno = 0;
  EXPECT_EQ(fcopyfile(from, pipeEnds[1], nullptr, COPYFILE_DATA), 0);
  EXPECT_EQ(errno, 0);
  ::close(from);
  ::close(pipeEnds[1]);
  char received[32] = {};
  EXPECT_EQ(::read(pipeEnds[0], received, sizeof received), 13);
  EXPECT_STREQ(received, "program bytes");
  ::close(pipeEnds[0]);
}

TEST_F(CopyfileTest, DescriptorCopyRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  const int fifo = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int to = ::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fifo, 0);
  ASSERT_GE(folder, 0);
  ASSERT_GE(to, 0);
  struct Case {
    int from;
    copyfile_flags_t flags;
    int error;
  };
  for (const Case& c :
       {Case{fifo, kDataAndAttributes, ENOTSUP}, Case{folder, kDataAndAttributes, EISDIR},
        Case{-1, COPYFILE_DATA, EBADF}, Case{fifo, COPYFILE_DATA | (1u << 0), EINVAL}}) {
    errno = 0;
    EXPECT_EQ(fcopyfile(c.from, to, nullptr, c.flags), -1);
    EXPECT_EQ(errno, c.error);
  }
  ::close(fifo);
  ::close(folder);
  ::close(to);
  EXPECT_EQ(read(path("dst")), "");
}

}  // namespace
}  // namespace platform
