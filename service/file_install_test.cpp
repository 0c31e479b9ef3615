#include "service/file_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "service/testing/child_process.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

namespace fs = std::filesystem;

class FileInstallTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string path = scratch_.write(name, bytes);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string read(const std::string& path) const {
    return validator::testing::readWholeFile(path);
  }
  static struct stat lstatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
  }
  // Every name in the folder: a failed install leaves no temporary behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  static InstallRules program(WrittenFileCheck check = nullptr) {
    return {InstalledMode::kRootOnlyProgram, std::move(check)};
  }

  validator::testing::ScratchFolder scratch_;
};

// A running program keeps the file it was started from: the new bytes go
// into a new file, and the old one, still open, is left as it was.
TEST_F(FileInstallTest, DestinationNamesANewFileAndTheOldOneKeepsItsBytes) {
  const std::string installed = write("program", "old program", 0755);
  const std::string hook = write("hook", "new program", 0755);
  const ino_t oldInode = lstatOf(installed).st_ino;
  const int running = ::open(installed.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  EXPECT_TRUE(installFile(installed, hook, program()));
  EXPECT_EQ(read(installed), "new program");
  EXPECT_NE(lstatOf(installed).st_ino, oldInode);
  char bytes[32] = {};
  EXPECT_EQ(::pread(running, bytes, sizeof bytes, 0), 11);
  EXPECT_EQ(std::string(bytes), "old program");
  ::close(running);
  EXPECT_EQ(names(), (std::vector<std::string>{"hook", "program"}));
}

TEST_F(FileInstallTest, ProgramIsRootsAndOnlyRootMayWriteIt) {
  struct Case {
    mode_t source;
    mode_t installed;
  };
  for (const Case c : {Case{0755, 0755}, Case{0777, 0755}, Case{04775, 0755}, Case{0700, 0700},
                       Case{0644, 0644}}) {
    SCOPED_TRACE(std::to_string(c.source));
    const std::string hook = write("hook", "program", c.source);
    ASSERT_EQ(::chown(hook.c_str(), 1000, 1000), 0);
    const std::string installed = write("installed", "old", 0777);
    ASSERT_EQ(::chown(installed.c_str(), 1000, 1000), 0);
    ASSERT_TRUE(installFile(installed, hook, program()));
    const struct stat status = lstatOf(installed);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, c.installed);
  }
}

// Anything at the destination is replaced by the new file; a link there is
// replaced itself, and what it pointed to is left alone.
TEST_F(FileInstallTest, LinkOrFifoAtTheDestinationIsReplacedNotFollowed) {
  const std::string hook = write("hook", "new bytes");
  const std::string target = write("user-file", "the user's file", 0666);
  fs::create_symlink(target, scratch_.file("link"));
  ASSERT_EQ(::mkfifo(scratch_.file("fifo").c_str(), 0644), 0);
  for (const char* name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    for (const auto& rules : {InstallRules{}, program()}) {
      ASSERT_TRUE(installFile(scratch_.file(name), hook, rules));
      EXPECT_TRUE(S_ISREG(lstatOf(scratch_.file(name)).st_mode));
      EXPECT_EQ(read(scratch_.file(name)), "new bytes");
    }
  }
  EXPECT_EQ(read(target), "the user's file");
  EXPECT_EQ(lstatOf(target).st_mode & 07777, 0666u);
}

// A plist replaced by a copy keeps the mode the replaced file had, as a copy
// onto it would; a new one gets the source's bits plus owner write.
TEST_F(FileInstallTest, KeptModeIsTheReplacedFilesOrTheSourcesForANewFile) {
  const std::string hook = write("hook", "plist", 0640);
  const std::string installed = write("installed", "old", 0754);
  ASSERT_TRUE(installFile(installed, hook, {}));
  EXPECT_EQ(lstatOf(installed).st_mode & 07777, 0754u);
  const mode_t previousUmask = ::umask(022);
  ASSERT_TRUE(installFile(scratch_.file("new"), write("hook-ro", "plist", 0444), {}));
  ::umask(previousUmask);
  EXPECT_EQ(lstatOf(scratch_.file("new")).st_mode & 07777, 0644u);
  // What others could write is never kept, from the replaced file or the
  // source.
  const std::string open = write("open", "old", 0666);
  ASSERT_TRUE(installFile(open, hook, {}));
  EXPECT_EQ(lstatOf(open).st_mode & 07777, 0644u);
  ASSERT_TRUE(installFile(scratch_.file("new from open"), write("hook-open", "plist", 0666), {}));
  EXPECT_EQ(lstatOf(scratch_.file("new from open")).st_mode & 07777, 0644u);
}

TEST_F(FileInstallTest, AttributesTravelWithTheData) {
  const std::string hook = write("hook", "plist");
  if (::setxattr(hook.c_str(), "user.origin", "hook", 4, 0) != 0) {
    GTEST_SKIP() << "the file system of " << scratch_.path() << " holds no user attributes";
  }
  const std::string installed = write("installed", "old");
  ASSERT_EQ(::setxattr(installed.c_str(), "user.stale", "old", 3, 0), 0);
  ASSERT_TRUE(installFile(installed, hook, {}));
  char value[16] = {};
  EXPECT_EQ(::getxattr(installed.c_str(), "user.origin", value, sizeof value), 4);
  EXPECT_LT(::getxattr(installed.c_str(), "user.stale", value, sizeof value), 0);
}

// copyfile carries a quarantined source's mark onto its copy; nothing is
// installed with it, program or plist, and the check already sees the file
// without it.
TEST_F(FileInstallTest, NothingInstalledKeepsTheQuarantine) {
  for (const bool asProgram : {false, true}) {
    SCOPED_TRACE(asProgram ? "program" : "plist");
    const std::string hook = write("hook", "spare copy", 0755);
    if (::setxattr(hook.c_str(), platform::kQuarantineAttributeName, "0083;x", 6, 0) != 0) {
      GTEST_SKIP() << "the file system of " << scratch_.path() << " holds no user attributes";
    }
    ASSERT_EQ(::setxattr(hook.c_str(), "user.origin", "hook", 4, 0), 0);
    const std::string installed = write("installed", "old", 0755);
    ASSERT_EQ(::setxattr(installed.c_str(), platform::kQuarantineAttributeName, "0081;y", 6, 0),
              0);
    bool checkedClean = false;
    const auto check = [&](const std::string& written) {
      checkedClean = !platform::pathIsQuarantined(written);
      return true;
    };
    ASSERT_TRUE(installFile(installed, hook,
                            asProgram ? program(check) : InstallRules{{}, check}));
    EXPECT_TRUE(checkedClean);
    EXPECT_FALSE(platform::pathIsQuarantined(installed));
    char value[16] = {};
    EXPECT_EQ(::getxattr(installed.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_TRUE(platform::pathIsQuarantined(hook)) << "the spare copy is left as it is";
  }
}

// The check sees the file that will be installed, at its place beside the
// destination, with its final mode and owner.
TEST_F(FileInstallTest, CheckJudgesTheWrittenFileBesideTheDestination) {
  const std::string installed = write("installed", "old program", 0755);
  std::string seenPath;
  std::string seenBytes;
  mode_t seenMode = 0;
  const auto check = [&](const std::string& written) {
    seenPath = written;
    seenBytes = read(written);
    seenMode = lstatOf(written).st_mode & 07777;
    return true;
  };
  ASSERT_TRUE(installFile(installed, write("hook", "new program", 0775), program(check)));
  EXPECT_EQ(fs::path(seenPath).parent_path(), fs::path(scratch_.path()));
  EXPECT_NE(seenPath, installed);
  EXPECT_EQ(seenBytes, "new program");
  EXPECT_EQ(seenMode, 0755u);
  EXPECT_FALSE(fs::exists(seenPath));
}

// Every failure leaves the destination byte for byte and no temporary.
TEST_F(FileInstallTest, FailureLeavesTheDestinationAndNoTemporary) {
  const std::string installed = write("installed", "installed bytes", 0755);
  const std::string hook = write("hook", "hook bytes");
  ASSERT_EQ(::mkfifo(scratch_.file("fifo").c_str(), 0644), 0);
  fs::create_directory(scratch_.file("folder"));
  struct Case {
    const char* name;
    std::string destination;
    std::string source;
    InstallRules rules;
  };
  const Case cases[] = {
      {"source missing", installed, scratch_.file("absent"), {}},
      {"source a FIFO", installed, scratch_.file("fifo"), {}},
      {"source a folder", installed, scratch_.file("folder"), {}},
      {"check refuses", installed, hook, program([](const std::string&) { return false; })},
      {"destination folder missing", scratch_.file("no/such/folder/file"), hook, {}},
      {"destination a folder", scratch_.file("folder"), hook, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(installFile(c.destination, c.source, c.rules));
    EXPECT_EQ(read(installed), "installed bytes");
    EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "folder", "hook", "installed"}));
  }
}

// A file-size limit makes the data copy fail part-way, as a full disk does.
TEST_F(FileInstallTest, CopyThatFailsPartWayLeavesTheOldFile) {
  const std::string installed = write("installed", "installed bytes", 0755);
  const std::string hook = write("hook", std::string(256 * 1024, 'n'));
  const int status = testing::exitStatusInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 100;
    return installFile(installed, hook, {}) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(installed), "installed bytes");
  EXPECT_EQ(names(), (std::vector<std::string>{"hook", "installed"}));
}

}  // namespace
}  // namespace validator
