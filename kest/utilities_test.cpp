#include "kest/utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/sysinfo/testing/fake_system_services.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using platform::sysinfo::testing::ScopedConsoleHome;

std::string contentOf(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// ---- path composition -------------------------------------------------

using PathEdit = bool (*)(std::string&, const std::string&);

bool change(std::string& p, const std::string& e) { return changeFileExtension(p, e); }
bool add(std::string& p, const std::string& e) { return addFileExtension(p, e); }
bool remove(std::string& p, const std::string&) { return removeFileExtension(p); }
bool append(std::string& p, const std::string& c) { return appendPath(p, c); }
bool parent(std::string& p, const std::string&) { return removeLastPathComponent(p); }

struct EditCase {
  const char* name;
  PathEdit edit;
  std::string path;
  std::string argument;
  bool succeeds;
  std::string expected;  // the path afterwards: unchanged on failure
};

void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class PathEditing : public ::testing::TestWithParam<EditCase> {};

TEST_P(PathEditing, ReplacesPathOnlyOnSuccess) {
  std::string path = GetParam().path;
  EXPECT_EQ(GetParam().edit(path, GetParam().argument), GetParam().succeeds);
  EXPECT_EQ(path, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Utilities, PathEditing,
    ::testing::Values(
        EditCase{"ChangeLogToTrace", change, "run.log", "trace", true, "run.trace"},
        EditCase{"ChangeLogToDebug", change, "run.log", "debug", true, "run.debug"},
        EditCase{"ChangeFullPath", change, "/Users/a/Library/Logs/run.trace", "debug", true,
                 "/Users/a/Library/Logs/run.debug"},
        EditCase{"ChangeNameWithoutExtension", change, "KEST", "trace", true, "KEST.trace"},
        EditCase{"ChangeOnlyLastExtension", change, "archive.tar.gz", "zip", true,
                 "archive.tar.zip"},
        EditCase{"ChangeEmptyPathFails", change, "", "trace", false, ""},
        EditCase{"ChangeToSlashFails", change, "run.log", "a/b", false, "run.log"},
        EditCase{"ChangeInvalidUtf8Fails", change, "run\xFF.log", "trace", false, "run\xFF.log"},
        EditCase{"AddExtension", add, "run", "log", true, "run.log"},
        EditCase{"AddAfterTimeStamp", add, "/tmp/tarvokem 03-07-2021 14-05-09", "log", true,
                 "/tmp/tarvokem 03-07-2021 14-05-09.log"},
        EditCase{"AddEmptyExtensionKeepsPath", add, "run", "", true, "run"},
        EditCase{"AddToRootFails", add, "/", "log", false, "/"},
        EditCase{"AddInvalidUtf8Fails", add, "run", "l\xC0\xAFg", false, "run"},
        EditCase{"RemoveExtension", remove, "run.log", "", true, "run"},
        EditCase{"RemoveFromFullPath", remove, "/tmp/tarvokem.log", "", true, "/tmp/tarvokem"},
        EditCase{"RemoveKeepsHiddenName", remove, ".hidden", "", true, ".hidden"},
        EditCase{"RemoveInvalidUtf8Fails", remove, "/tmp/\xED\xA0\x80.log", "", false,
                 "/tmp/\xED\xA0\x80.log"},
        EditCase{"AppendName", append, "/Users/a/Library/Logs", "KEST.log", true,
                 "/Users/a/Library/Logs/KEST.log"},
        EditCase{"AppendToTrailingSlash", append, "/tmp/", "tarvokem.log", true,
                 "/tmp/tarvokem.log"},
        EditCase{"AppendToEmpty", append, "", "KEST.log", true, "KEST.log"},
        EditCase{"AppendInvalidUtf8Fails", append, "/tmp", "\x80", false, "/tmp"},
        EditCase{"ParentOfFile", parent, "/Users/a/Library/Logs/run.trace", "", true,
                 "/Users/a/Library/Logs"},
        EditCase{"ParentOfTopLevel", parent, "/tmp", "", true, "/"},
        EditCase{"ParentOfBareName", parent, "run.log", "", true, ""},
        EditCase{"ParentInvalidUtf8Fails", parent, "/tmp/\xFF", "", false, "/tmp/\xFF"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(IsFileName, TrueOnlyForBareName) {
  EXPECT_TRUE(isFileName("run.log"));
  EXPECT_TRUE(isFileName("KEST.log"));
  EXPECT_FALSE(isFileName("logs/run.log"));
  EXPECT_FALSE(isFileName("/tmp/run.log"));
  EXPECT_FALSE(isFileName("run.log/"));
  EXPECT_FALSE(isFileName("run\xFF.log"));
}

struct ExtensionCase {
  std::string path;
  bool found;
  std::string extension;
};

class FileExtension : public ::testing::TestWithParam<ExtensionCase> {};
TEST_P(FileExtension, IsTextAfterLastDotOfWholeString) {
  std::string extension = "untouched";
  EXPECT_EQ(getFileExtension(GetParam().path, extension), GetParam().found);
  EXPECT_EQ(extension, GetParam().found ? GetParam().extension : "untouched");
}
INSTANTIATE_TEST_SUITE_P(Utilities, FileExtension,
                         ::testing::Values(ExtensionCase{"archive.tar.gz", true, "gz"},
                                           ExtensionCase{"run.", true, ""},
                                           ExtensionCase{"run", false, ""},
                                           ExtensionCase{"", false, ""},
                                           ExtensionCase{"logs.old/run", true, "old/run"},
                                           ExtensionCase{"/tmp/tarvokem.log", true, "log"}));

struct BaseNameCase {
  std::string path;
  std::string name;
};

class FilePathBaseName : public ::testing::TestWithParam<BaseNameCase> {};
TEST_P(FilePathBaseName, IsPosixBasename) {
  std::string name = "stale";
  EXPECT_TRUE(getFilePathBaseName(GetParam().path, name));
  EXPECT_EQ(name, GetParam().name);
}
INSTANTIATE_TEST_SUITE_P(Utilities, FilePathBaseName,
                         ::testing::Values(BaseNameCase{"/var/x/run.log", "run.log"},
                                           BaseNameCase{"/var/x/", "x"},
                                           BaseNameCase{"run.log", "run.log"},
                                           BaseNameCase{"/", "/"}, BaseNameCase{"", "."}));

// ---- message text and time --------------------------------------------

int formatInto(char* buffer, unsigned long size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int formatInto(char* buffer, unsigned long size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = getLogMessage(buffer, size, format, &args);
  va_end(args);
  return length;
}

TEST(LogMessage, TenByteBufferKeepsEightCharactersAndLastByte) {
  char buffer[10];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(formatInto(buffer, sizeof buffer, "%s", "abcdefghijklmnopqrst"), 20);
  EXPECT_STREQ(buffer, "abcdefgh");
  EXPECT_EQ(buffer[9], '#');
}

TEST(LogMessage, ShortMessageIsWholeWithArguments) {
  char buffer[64];
  EXPECT_EQ(formatInto(buffer, sizeof buffer, "uid %d of %s", 501, "alice"), 16);
  EXPECT_STREQ(buffer, "uid 501 of alice");
}

TEST(LogMessage, NullArgumentListReturnsZeroAndLeavesBuffer) {
  char buffer[8] = "keepme";
  EXPECT_EQ(getLogMessage(buffer, sizeof buffer, "text", nullptr), 0);
  EXPECT_STREQ(buffer, "keepme");
}

TEST(LogMessage, OneByteBufferWritesNothing) {
  char buffer[1] = {'#'};
  EXPECT_EQ(formatInto(buffer, sizeof buffer, "%s", "abc"), 3);
  EXPECT_EQ(buffer[0], '#');
}

// Formats the same list twice: the caller's list must be left unconsumed.
int formatTwice(std::string& first, std::string& second, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int formatTwice(std::string& first, std::string& second, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[64];
  getLogMessage(buffer, sizeof buffer, format, &args);
  first = buffer;
  const int length = getLogMessage(buffer, sizeof buffer, format, &args);
  second = buffer;
  va_end(args);
  return length;
}

TEST(LogMessage, CallersArgumentListIsNotConsumed) {
  std::string first;
  std::string second;
  formatTwice(first, second, "%s=%d", "count", 7);
  EXPECT_EQ(first, "count=7");
  EXPECT_EQ(second, "count=7");
}

TEST(Datetime, HasFileNameSafeLayoutOfLocalNow) {
  const time_t before = ::time(nullptr);
  std::string text = "unchanged";
  ASSERT_TRUE(getDatetime(text));
  // "MM-DD-YYYY HH-MM-SS": digits everywhere but the separators.
  const std::string layout = "99-99-9999 99-99-99";
  ASSERT_EQ(text.size(), layout.size()) << text;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '9') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    } else {
      EXPECT_EQ(text[i], layout[i]) << text;
    }
  }
  EXPECT_EQ(text.find_first_of(":/"), std::string::npos);

  tm local{};
  ::localtime_r(&before, &local);
  char expectedDay[16];
  std::strftime(expectedDay, sizeof expectedDay, "%m-%d-%Y", &local);
  EXPECT_EQ(text.substr(0, 10), expectedDay);
}

TEST(CurrentTime, PassesOnClockStatus) {
  timeval now{};
  EXPECT_EQ(getCurrentTime(now), 0);
  EXPECT_NEAR(static_cast<double>(now.tv_sec), static_cast<double>(::time(nullptr)), 2.0);
}

// ---- file system --------------------------------------------------------

class FileSystemUtilities : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
  std::string writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  ScopedConsoleHome folder_;
};

TEST_F(FileSystemUtilities, FileAndFolderTestsTellKindsApart) {
  std::string file = writeFile("run.log", "x");
  std::string folder = path("sub");
  fs::create_directory(folder);
  std::string missing = path("missing");
  EXPECT_TRUE(fileExistsAtPath(file));
  EXPECT_FALSE(fileExistsAtPath(folder));
  EXPECT_FALSE(fileExistsAtPath(missing));
  EXPECT_TRUE(folderExitsAtPath(folder));
  EXPECT_FALSE(folderExitsAtPath(file));
  EXPECT_FALSE(folderExitsAtPath(missing));
  EXPECT_EQ(file, path("run.log"));
}

TEST_F(FileSystemUtilities, FileSizeOrUnchangedOnFailure) {
  long long size = -7;
  EXPECT_TRUE(getFileSize(writeFile("run.log", std::string(3000, 'x')), size));
  EXPECT_EQ(size, 3000);
  size = -7;
  EXPECT_FALSE(getFileSize(path("missing"), size));
  EXPECT_EQ(size, -7);
}

TEST_F(FileSystemUtilities, CreateDirectoryPathMakesParents) {
  EXPECT_TRUE(createDirectoryPath(path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_TRUE(createDirectoryPath(path("a/b/c")));
  EXPECT_FALSE(createDirectoryPath(writeFile("file", "") + "/sub"));
}

struct CopyCase {
  const char* name;
  std::size_t sourceSize;
  std::size_t existingDestinationSize;  // 0: no destination before
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class CopyContent : public FileSystemUtilities, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyContent, DestinationHoldsExactlyTheSourceBytes) {
  std::string source(GetParam().sourceSize, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + 1);
  writeFile("source", source);
  if (GetParam().existingDestinationSize > 0) {
    writeFile("destination", std::string(GetParam().existingDestinationSize, 'z'));
  }
  std::string destination = path("destination");
  EXPECT_TRUE(copyContentOfFileToFile(path("source"), destination));
  EXPECT_EQ(destination, path("destination"));
  EXPECT_EQ(contentOf(destination), source);
}

INSTANTIATE_TEST_SUITE_P(Utilities, CopyContent,
                         ::testing::Values(CopyCase{"EmptySource", 0, 0},
                                           CopyCase{"ExactlyTwoChunks", 8192, 0},
                                           CopyCase{"PartialLastChunk", 10000, 0},
                                           CopyCase{"OneByte", 1, 0},
                                           CopyCase{"LongerDestinationIsTruncated", 100, 20000}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(FileSystemUtilities, CopyFromMissingSourceCreatesNoDestination) {
  std::string destination = path("destination");
  EXPECT_FALSE(copyContentOfFileToFile(path("missing"), destination));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(FileSystemUtilities, CopyNeverWritesThroughPlantedSymlink) {
  writeFile("source", "log content");
  const std::string victim = writeFile("victim", "precious");
  fs::create_symlink(victim, path("segment.log"));
  std::string destination = path("segment.log");
  EXPECT_FALSE(copyContentOfFileToFile(path("source"), destination));
  EXPECT_EQ(contentOf(victim), "precious");
}

TEST_F(FileSystemUtilities, CopyNeverTruncatesAHardLinkedDestination) {
  writeFile("source", "log content");
  const std::string victim = writeFile("victim", "precious");
  fs::create_hard_link(victim, path("segment.log"));
  std::string destination = path("segment.log");
  EXPECT_FALSE(copyContentOfFileToFile(path("source"), destination));
  EXPECT_EQ(contentOf(victim), "precious");
}

TEST_F(FileSystemUtilities, CopyNeverReadsThroughSymlinkedSource) {
  const std::string secret = writeFile("secret", "not for the log folder");
  fs::create_symlink(secret, path("live.log"));
  std::string destination = path("segment.log");
  EXPECT_FALSE(copyContentOfFileToFile(path("live.log"), destination));
  EXPECT_FALSE(fs::exists(destination));
}

// ---- folders -------------------------------------------------------------

TEST(UserFolderPath, IsEffectiveUsersHomeOrFailsWithoutOne) {
  ScopedConsoleHome home;
  std::string folder = "unchanged";
  EXPECT_TRUE(getUserFolderPath(folder));
  EXPECT_EQ(folder, home.path());

  home.services().home.reset();
  folder = "unchanged";
  EXPECT_FALSE(getUserFolderPath(folder));
  EXPECT_EQ(folder, "unchanged");

  // The path must fit the 1024-byte buffer with its terminator.
  home.services().home = "/" + std::string(1022, 'h');
  EXPECT_TRUE(getUserFolderPath(folder));
  EXPECT_EQ(folder.size(), 1023u);
  home.services().home = "/" + std::string(1023, 'h');
  folder = "unchanged";
  EXPECT_FALSE(getUserFolderPath(folder));
  EXPECT_EQ(folder, "unchanged");
}

TEST(UserFolder, NobodyAtConsoleGivesOwnHomeWithoutIdentityChange) {
  ScopedConsoleHome home;
  std::string folder;
  EXPECT_TRUE(getUserFolder(folder));
  EXPECT_EQ(folder, home.path());
  EXPECT_TRUE(home.services().uidChanges.empty());
}

TEST(UserFolder, ConsoleUserRunningItselfGivesOwnHomeWithoutIdentityChange) {
  ScopedConsoleHome home;
  home.services().euid = 501;
  home.services().console = 501;
  std::string folder;
  EXPECT_TRUE(getUserFolder(folder));
  EXPECT_EQ(folder, home.path());
  EXPECT_TRUE(home.services().uidChanges.empty());
}

// Root runs it while uid 501 sits at the console.
struct SwitchCase {
  const char* name;
  std::set<uid_t> refusedUids;
  bool consoleUserHasHome;
  bool succeeds;
  std::vector<uid_t> uidChanges;
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class UserFolderAsRoot : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(UserFolderAsRoot, LooksUpAsConsoleUserAndRestoresIdentity) {
  ScopedConsoleHome home;
  auto& fake = home.services();
  fake.euid = 0;
  fake.console = 501;
  fake.home = "/var/root";
  if (GetParam().consoleUserHasHome) {
    fake.homeByUid = {{501, home.path()}};
  } else {
    fake.home.reset();
  }
  fake.refusedUids = GetParam().refusedUids;

  std::string folder = "unchanged";
  EXPECT_EQ(getUserFolder(folder), GetParam().succeeds);
  EXPECT_EQ(folder, GetParam().succeeds ? home.path() : "unchanged");
  EXPECT_EQ(fake.uidChanges, GetParam().uidChanges);
  if (GetParam().refusedUids.count(0) == 0) {
    EXPECT_EQ(fake.euid, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Utilities, UserFolderAsRoot,
    ::testing::Values(
        SwitchCase{"SwitchesToConsoleUserAndBack", {}, true, true, {501, 0}},
        SwitchCase{"RefusedSwitchFailsUnchanged", {501}, true, false, {}},
        SwitchCase{"ConsoleUserWithoutHomeFailsButSwitchesBack", {}, false, false, {501, 0}},
        // Still running as the console user is not a success.
        SwitchCase{"FailedSwitchBackIsNotReportedAsSuccess", {0}, true, false, {501}}),
    [](const auto& param) { return std::string(param.param.name); });

class TempPath : public ::testing::Test {
 protected:
  void SetUp() override { previousUmask_ = ::umask(0); }
  void TearDown() override { ::umask(previousUmask_); }
  ScopedConsoleHome home_;
  mode_t previousUmask_ = 0;
};

TEST_F(TempPath, CreatesLibraryAndLogsPrivately) {
  std::string folder;
  ASSERT_TRUE(getTempPath(folder));
  EXPECT_EQ(folder, home_.path() + "/Library/Logs");
  EXPECT_EQ(modeOf(home_.path() + "/Library"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(TempPath, ExistingFoldersAreKeptAsTheyAre) {
  fs::create_directories(home_.logsFolder());
  fs::permissions(home_.path() + "/Library", fs::perms(0755));
  fs::permissions(home_.logsFolder(), fs::perms(0755));
  std::string folder;
  ASSERT_TRUE(getTempPath(folder));
  EXPECT_EQ(folder, home_.logsFolder());
  EXPECT_EQ(modeOf(home_.path() + "/Library"), 0755u);
  EXPECT_EQ(modeOf(folder), 0755u);
}

TEST_F(TempPath, MissingLogsUnderExistingLibraryIsCreated) {
  fs::create_directory(home_.path() + "/Library");
  std::string folder;
  ASSERT_TRUE(getTempPath(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(TempPath, LibraryThatCannotBeMadeFailsWithoutTryingLogs) {
  home_.services().home = home_.path() + "/no-such-home";
  std::string folder = "unchanged";
  EXPECT_FALSE(getTempPath(folder));
  EXPECT_EQ(folder, "unchanged");
  EXPECT_FALSE(fs::exists(home_.path() + "/no-such-home"));
}

TEST_F(TempPath, UnknownHomeFails) {
  home_.services().home.reset();
  std::string folder = "unchanged";
  EXPECT_FALSE(getTempPath(folder));
  EXPECT_EQ(folder, "unchanged");
}

// The console user may put a link where a folder of the default log folder
// belongs; nothing is made through it, and there is no log folder.
TEST_F(TempPath, LinkInPlaceOfAFolderIsRefusedAndNothingMadeThroughIt) {
  struct Case {
    const char* name;
    std::string linkAt;  // below the home
    std::string expectedUntouched;
  } cases[] = {
      {"Library a link", "Library", "elsewhere"},
      {"Logs a link", "Library/Logs", "elsewhere"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_.path() + "/Library");
    fs::remove_all(home_.path() + "/elsewhere");
    fs::create_directory(home_.path() + "/elsewhere");
    fs::create_directories(fs::path(home_.path() + "/" + c.linkAt).parent_path());
    fs::create_directory_symlink(home_.path() + "/elsewhere", home_.path() + "/" + c.linkAt);
    std::string folder = "unchanged";
    EXPECT_FALSE(getTempPath(folder)) << c.name;
    EXPECT_EQ(folder, "unchanged") << c.name;
    EXPECT_TRUE(fs::is_empty(home_.path() + "/elsewhere")) << c.name;
  }
}

TEST_F(TempPath, FileInPlaceOfLogsFails) {
  fs::create_directory(home_.path() + "/Library");
  std::ofstream(home_.path() + "/Library/Logs") << "not a folder";
  std::string folder = "unchanged";
  EXPECT_FALSE(getTempPath(folder));
  EXPECT_EQ(folder, "unchanged");
}

// Console services whose identity switch is real.
class SwitchingServices : public platform::sysinfo::testing::FakeSystemServices {
 public:
  bool setEffectiveUserId(uid_t uid) const override {
    return ::seteuid(uid) == 0 && FakeSystemServices::setEffectiveUserId(uid);
  }
};

// Run by root while someone else sits at the console: the folders in that
// user's home are that user's, not root's.
TEST_F(TempPath, FoldersInTheConsoleUsersHomeAreMadeAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the console user";
  constexpr uid_t kConsoleUser = 65534;
  constexpr gid_t kConsoleGroup = 65534;
  ASSERT_EQ(::chown(home_.path().c_str(), kConsoleUser, kConsoleGroup), 0);
  // In a child: the switch is the whole process's.
  const pid_t child = ::fork();
  if (child == 0) {
    SwitchingServices services;
    services.euid = 0;
    services.console = kConsoleUser;
    services.homeByUid = {{kConsoleUser, home_.path()}};
    platform::sysinfo::ScopedSystemServices installed(services);
    std::string folder;
    const bool found = getTempPath(folder);
    _exit(found && folder == home_.logsFolder() && ::geteuid() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const std::string& made : {home_.path() + "/Library", home_.logsFolder()}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
    EXPECT_EQ(info.st_uid, kConsoleUser) << made;
    EXPECT_EQ(info.st_gid, kConsoleGroup) << made;
  }
}

// Builds an existing folder below the test home whose path has `length` bytes.
std::string existingFolderOfLength(const std::string& base, std::size_t length) {
  std::string folder = base;
  while (folder.size() < length) {
    const std::size_t room = length - folder.size();  // the "/" included
    std::size_t part = std::min<std::size_t>(room - 1, 200);
    if (room - 1 - part == 1) --part;  // never leave room for a bare "/"
    if (part == 0) break;
    folder.append("/").append(part, 'h');
    fs::create_directory(folder);
  }
  return folder;
}

// "<home>/Library/Logs" and its terminator fill the 512 bytes exactly.
TEST_F(TempPath, LongestHomeThatFitsTheBufferWorks) {
  const std::string longHome = existingFolderOfLength(home_.path(), 498);
  ASSERT_EQ(longHome.size(), 498u);
  ASSERT_TRUE(fs::is_directory(longHome));
  home_.services().home = longHome;
  std::string folder;
  ASSERT_TRUE(getTempPath(folder));
  EXPECT_EQ(folder, longHome + "/Library/Logs");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(TempPath, HomeTooLongForTheBufferFailsAndCreatesNothing) {
  const std::string longHome = existingFolderOfLength(home_.path(), 499);
  ASSERT_EQ(longHome.size(), 499u);
  ASSERT_TRUE(fs::is_directory(longHome));
  home_.services().home = longHome;
  std::string folder = "unchanged";
  EXPECT_FALSE(getTempPath(folder));
  EXPECT_EQ(folder, "unchanged");
  EXPECT_FALSE(fs::exists(longHome + "/Library"));
}

// ---- operating system ------------------------------------------------------

TEST(OsVersion, ReadsAllThreeComponents) {
  ScopedConsoleHome home;
  home.services().plistPath = home.path() + "/SystemVersion.plist";
  std::ofstream(home.services().plistPath)
      << "<plist version=\"1.0\"><dict><key>ProductVersion</key><string>10.15.7</string>"
         "</dict></plist>";
  int major = -1, minor = -1, patch = -1;
  EXPECT_TRUE(utilGetCurrentOSVersion(major, minor, patch));
  EXPECT_EQ(major, 10);
  EXPECT_EQ(minor, 15);
  EXPECT_EQ(patch, 7);
}

TEST(OsVersion, UnknownVersionFailsWithOutputsUntouched) {
  ScopedConsoleHome home;
  int major = -1, minor = -1, patch = -1;
  EXPECT_FALSE(utilGetCurrentOSVersion(major, minor, patch));
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  EXPECT_EQ(patch, -1);
}

}  // namespace
}  // namespace kest
