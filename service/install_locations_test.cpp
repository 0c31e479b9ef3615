#include "service/install_locations.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "service/testing/child_process.h"
#include "vocabulary/run_result.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

class InstallFilesTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) const {
    return scratch_.write(name, bytes);
  }
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  validator::testing::ScratchFolder scratch_;
};

TEST_F(InstallFilesTest, PlistDiffersUnlessBothFilesHoldTheSameBytes) {
  struct Case {
    const char* name;
    const char* installed;  // null: no such file
    const char* hook;       // null: no such file
    int differs;
  };
  const Case cases[] = {
      {"same bytes", "<plist/>", "<plist/>", 0},
      {"both empty", "", "", 0},
      {"installed is a prefix of the hook", "<plist", "<plist/>", 1},
      {"hook is a prefix of the installed", "<plist/>", "<plist", 1},
      {"last byte differs", "<plist/>", "<plist/]", 1},
      {"same size, first byte differs", "a<plist>", "b<plist>", 1},
      {"installed missing", nullptr, "<plist/>", 1},
      {"hook missing", "<plist/>", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installed =
        c.installed ? write("installed", c.installed) : scratch_.file("absent-installed");
    const std::string hook = c.hook ? write("hook", c.hook) : scratch_.file("absent-hook");
    EXPECT_EQ(plistDiffersFromHook(installed, hook), c.differs);
    std::filesystem::remove(scratch_.file("installed"));
    std::filesystem::remove(scratch_.file("hook"));
  }
}

TEST_F(InstallFilesTest, BinaryContentIsComparedWhole) {
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  const std::string first = write("first", bytes);
  bytes[69999] = 'x';
  const std::string second = write("second", bytes);
  EXPECT_TRUE(filesAreIdentical(first, write("copy", read(first))));
  EXPECT_FALSE(filesAreIdentical(first, second));
}

TEST_F(InstallFilesTest, MissingInstalledPlistDiffersWithoutTheHookPlistBeingOpened) {
  const std::string hook = write("hook", "<plist/>");
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(inotify_add_watch(watcher, hook.c_str(), IN_OPEN), 0);
  EXPECT_EQ(plistDiffersFromHook(scratch_.file("absent"), hook), 1);
  char events[4096];
  EXPECT_EQ(::read(watcher, events, sizeof events), -1) << "the hook plist was opened";
  // The watch itself works: comparing with a present plist opens it.
  write("installed", "<plist/>");
  EXPECT_EQ(plistDiffersFromHook(scratch_.file("installed"), hook), 0);
  EXPECT_GT(::read(watcher, events, sizeof events), 0);
  ::close(watcher);
}

TEST_F(InstallFilesTest, UnreadableFileIsNeverIdentical) {
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
  const std::string installed = write("installed", "<plist/>");
  const std::string hook = write("hook", "<plist/>");
  ASSERT_EQ(::chmod(installed.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(hook.c_str(), 0600), 0);
  ASSERT_EQ(::chown(hook.c_str(), 0, 0), 0);
  const int result = testing::exitStatusInChild([&] {
    if (!testing::becomeUnprivilegedUser()) return 100;
    if (filesAreIdentical(installed, installed) != true) return 10;
    return plistDiffersFromHook(installed, hook);
  });
  EXPECT_EQ(result, 1);
}

// Whatever is at the installed plist's place that is no regular file counts
// as a plist that differs, and is looked at without being waited on.
TEST_F(InstallFilesTest, NoRegularFileAtTheInstalledPlistDiffers) {
  const std::string hook = write("hook", "<plist/>");
  const std::string linked = write("linked", "<plist/>");
  std::filesystem::create_symlink(linked, scratch_.file("link"));
  ASSERT_EQ(::mkfifo(scratch_.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(scratch_.file("hook-fifo").c_str(), 0644), 0);
  const int result = testing::exitStatusInChild([&] {
    ::alarm(30);  // a comparison that waits on the FIFO ends the child
    if (plistDiffersFromHook(scratch_.file("link"), hook) != 1) return 1;
    if (plistDiffersFromHook(scratch_.file("fifo"), hook) != 1) return 2;
    if (plistDiffersFromHook(linked, scratch_.file("hook-fifo")) != 1) return 3;
    if (filesAreIdentical(scratch_.file("fifo"), scratch_.file("fifo"))) return 4;
    if (plistDiffersFromHook(linked, hook) != 0) return 5;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(InstallFilesTest, CopyTakesTheDestinationFirst) {
  const std::string installed = write("installed", "old installed plist");
  const std::string hook = write("hook", "hook plist");
  EXPECT_EQ(copyFileToPath(installed, hook), RepairOutcome::kDone);
  EXPECT_EQ(read(installed), "hook plist");
  EXPECT_EQ(read(hook), "hook plist");
}

TEST_F(InstallFilesTest, CopyCreatesAMissingDestination) {
  const std::string hook = write("hook", "hook plist");
  EXPECT_EQ(copyFileToPath(scratch_.file("new"), hook), RepairOutcome::kDone);
  EXPECT_EQ(read(scratch_.file("new")), "hook plist");
}

// The attributes go with the copy, all but the quarantine, which launchd
// would refuse the plist for.
TEST_F(InstallFilesTest, CopyCarriesExtendedAttributesOverButNotTheQuarantine) {
  const std::string hook = write("hook", "hook plist");
  if (::setxattr(hook.c_str(), "user.origin", "0081", 4, 0) != 0) {
    GTEST_SKIP() << "the file system of " << scratch_.path() << " holds no user attributes";
  }
  ASSERT_EQ(::setxattr(hook.c_str(), platform::kQuarantineAttributeName, "0083", 4, 0), 0);
  const std::string installed = write("installed", "old");
  ASSERT_EQ(copyFileToPath(installed, hook), RepairOutcome::kDone);
  char value[16] = {};
  ASSERT_EQ(::getxattr(installed.c_str(), "user.origin", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "0081");
  EXPECT_LT(::getxattr(installed.c_str(), platform::kQuarantineAttributeName, value, sizeof value),
            0);
}

// A quarantined plist is never loaded (macOS 27), so it differs from the
// hook's whatever its bytes; the hook's own mark does not count.
TEST_F(InstallFilesTest, QuarantinedInstalledPlistDiffers) {
  const std::string installed = write("installed", "<plist/>");
  const std::string hook = write("hook", "<plist/>");
  if (::setxattr(hook.c_str(), platform::kQuarantineAttributeName, "0083", 4, 0) != 0) {
    GTEST_SKIP() << "the file system of " << scratch_.path() << " holds no user attributes";
  }
  EXPECT_EQ(plistDiffersFromHook(installed, hook), 0);
  ASSERT_EQ(::setxattr(installed.c_str(), platform::kQuarantineAttributeName, "0083", 4, 0), 0);
  EXPECT_EQ(plistDiffersFromHook(installed, hook), 1);
}

// A reinstall writes the plist only when it is not in order: an identical,
// clean plist keeps its file (a new one would be a new background item to
// the system); a quarantined one is replaced.
TEST_F(InstallFilesTest, ReinstallLeavesAPlistInOrderAsItIs) {
  const std::string hookPlist = write("hook-plist", "plist v1");
  const std::string plist = write("plist", "plist v1");
  const auto inode = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_ino;
  };
  const ino_t before = inode(plist);
  EXPECT_EQ(reinstallFiles(write("program", "program v1"), write("hook-program", "program v2"),
                           plist, hookPlist, nullptr),
            RepairOutcome::kDone);
  EXPECT_EQ(inode(plist), before);
  ASSERT_EQ(::chmod(plist.c_str(), 0664), 0);
  EXPECT_EQ(reinstallFiles(scratch_.file("program"), scratch_.file("hook-program"), plist,
                           hookPlist, nullptr),
            RepairOutcome::kDone);
  EXPECT_NE(inode(plist), before) << "the group could change it: replaced";
  if (::setxattr(plist.c_str(), platform::kQuarantineAttributeName, "0083", 4, 0) != 0) {
    GTEST_SKIP() << "the file system of " << scratch_.path() << " holds no user attributes";
  }
  const ino_t replaced = inode(plist);
  ASSERT_EQ(::chmod(plist.c_str(), 0644), 0);
  EXPECT_EQ(reinstallFiles(scratch_.file("program"), scratch_.file("hook-program"), plist,
                           hookPlist, nullptr),
            RepairOutcome::kDone);
  EXPECT_NE(inode(plist), replaced) << "quarantined: replaced";
  char value[8] = {};
  EXPECT_LT(::getxattr(plist.c_str(), platform::kQuarantineAttributeName, value, sizeof value), 0);
}

TEST_F(InstallFilesTest, FailedCopySaysWhyAndLeavesTheDestination) {
  const std::string installed = write("installed", "installed plist");
  EXPECT_EQ(copyFileToPath(installed, scratch_.file("absent")), RepairOutcome::kSourceNotTrusted);
  EXPECT_EQ(read(installed), "installed plist");
  EXPECT_EQ(copyFileToPath(scratch_.file("no/such/folder/plist"), installed),
            RepairOutcome::kFolderNotTrusted);
  const std::string othersMayWrite = write("others may write", "plist");
  ASSERT_EQ(::chmod(othersMayWrite.c_str(), 0666), 0);
  EXPECT_EQ(copyFileToPath(installed, othersMayWrite), RepairOutcome::kSourceNotTrusted);
  EXPECT_EQ(read(installed), "installed plist");
}

TEST_F(InstallFilesTest, ReinstallCopiesTheProgramThenThePlist) {
  const std::string hookProgram = write("hook-program", "program v2");
  const std::string hookPlist = write("hook-plist", "plist v2");
  const std::string program = write("program", "program v1");
  const std::string plist = write("plist", "plist v1");
  std::vector<std::string> checked;
  const auto check = [&](const std::string& written) {
    checked.push_back(read(written));
    return true;
  };
  EXPECT_EQ(reinstallFiles(program, hookProgram, plist, hookPlist, check), RepairOutcome::kDone);
  EXPECT_EQ(read(program), "program v2");
  EXPECT_EQ(read(plist), "plist v2");
  EXPECT_EQ(checked, std::vector<std::string>{"program v2"}) << "the program alone is checked";
}

TEST_F(InstallFilesTest, ProgramThatFailsItsCheckIsNotInstalledNorThePlist) {
  const std::string program = write("program", "program v1");
  const std::string plist = write("plist", "plist v1");
  EXPECT_EQ(
      reinstallFiles(program, write("hook-program", "rewritten after the hook was judged"), plist,
                     write("hook-plist", "plist v2"), [](const std::string&) { return false; }),
      RepairOutcome::kCheckFailed);
  EXPECT_EQ(read(program), "program v1");
  EXPECT_EQ(read(plist), "plist v1");
}

TEST_F(InstallFilesTest, FailedProgramCopyLeavesThePlistUntouched) {
  const std::string hookPlist = write("hook-plist", "plist v2");
  const std::string plist = write("plist", "plist v1");
  EXPECT_EQ(reinstallFiles(write("program", "program v1"), scratch_.file("absent-program"), plist,
                           hookPlist, nullptr),
            RepairOutcome::kSourceNotTrusted);
  EXPECT_EQ(read(plist), "plist v1");
}

// Both sources are opened and judged before anything is written.
TEST_F(InstallFilesTest, MissingHookPlistInstallsNothing) {
  const std::string program = write("program", "program v1");
  EXPECT_EQ(reinstallFiles(program, write("hook-program", "program v2"), write("plist", "plist v1"),
                           scratch_.file("absent-plist"), nullptr),
            RepairOutcome::kSourceNotTrusted);
  EXPECT_EQ(read(program), "program v1");
}

TEST_F(InstallFilesTest, ExistenceAndFolderCreation) {
  const std::string folder = scratch_.file("made");
  EXPECT_FALSE(pathExists(folder));
  const mode_t previousUmask = ::umask(0);
  EXPECT_EQ(createFolder(folder), 0);
  ::umask(previousUmask);
  EXPECT_TRUE(pathExists(folder));
  struct stat status {};
  ASSERT_EQ(getFileStatus(folder, status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_NE(createFolder(folder), 0) << "an existing folder is not made again";
  EXPECT_NE(getFileStatus(scratch_.file("absent"), status), 0);
  std::filesystem::create_symlink(scratch_.file("nowhere"), scratch_.file("dangling"));
  EXPECT_FALSE(pathExists(scratch_.file("dangling")));
}

TEST(ServicePlistPath, IsTheDaemonFolderAndThePlistName) {
  EXPECT_EQ(getServicePlistPath(), "/Library/LaunchDaemons/com.tarvo.veskservice.plist");
}

// Nothing goes into a folder that others may change: another user could
// rename their own file over what was installed there.
TEST_F(InstallFilesTest, NothingIsInstalledIntoAFolderOthersMayChange) {
  const std::string open = scratch_.file("open");
  ASSERT_TRUE(std::filesystem::create_directory(open));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string hookPlist = write("hook-plist", "plist v2");
  const std::string hookProgram = write("hook-program", "program v2");
  const std::string program = write("program", "program v1");
  const std::string plist = write("open/plist", "plist v1");

  EXPECT_EQ(copyFileToPath(plist, hookPlist), RepairOutcome::kFolderNotTrusted);
  EXPECT_EQ(reinstallFiles(program, hookProgram, plist, hookPlist, nullptr),
            RepairOutcome::kFolderNotTrusted);
  EXPECT_EQ(read(program), "program v1") << "not even the program, whose folder is root's";
  EXPECT_EQ(read(plist), "plist v1");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(open), {}), 1) << "no temporary";
  EXPECT_EQ(reinstallFiles(write("open/program", "program v1"), hookProgram, write("plist", "v1"),
                           hookPlist, nullptr),
            RepairOutcome::kFolderNotTrusted);
  EXPECT_EQ(read(scratch_.file("open/program")), "program v1");
  EXPECT_EQ(read(scratch_.file("plist")), "v1");
}

}  // namespace
}  // namespace validator
