#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/sysinfo/system_services.h"
#include "platform/sysinfo/testing/fake_system_services.h"

namespace platform::sysinfo {
namespace {

std::string versionPlist(const std::string& productVersion) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>ProductName</key><string>macOS</string>\n"
         "<key>ProductVersion</key><string>" +
         productVersion + "</string>\n</dict></plist>\n";
}

struct VersionCase {
  const char* name;
  std::string content;
  std::optional<int> major, minor, patch;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class SystemVersionFile : public ::testing::TestWithParam<VersionCase> {
 protected:
  void SetUp() override { folder_.services().plistPath = folder_.path() + "/SystemVersion.plist"; }
  testing::ScopedConsoleHome folder_;
};

TEST_P(SystemVersionFile, GivesEachComponentOrNone) {
  const std::string plist = folder_.services().plistPath;
  std::ofstream(plist) << GetParam().content;
  EXPECT_EQ(readSystemVersionComponent(plist, 0), GetParam().major);
  EXPECT_EQ(readSystemVersionComponent(plist, 1), GetParam().minor);
  EXPECT_EQ(readSystemVersionComponent(plist, 2), GetParam().patch);
  EXPECT_EQ(systemVersionComponent(VersionComponent::kMajor), GetParam().major);
  EXPECT_EQ(systemVersionComponent(VersionComponent::kPatch), GetParam().patch);
}

INSTANTIATE_TEST_SUITE_P(
    Plists, SystemVersionFile,
    ::testing::Values(VersionCase{"ThreeComponents", versionPlist("10.15.7"), 10, 15, 7},
                      VersionCase{"OldSystem", versionPlist("10.5"), 10, 5, 0},
                      VersionCase{"MajorOnly", versionPlist("14"), 14, 0, 0},
                      VersionCase{"CompatibilityVersion", versionPlist("16.0"), 16, 0, 0},
                      VersionCase{"NotANumber", versionPlist("ten.five"), std::nullopt,
                                  std::nullopt, std::nullopt},
                      VersionCase{"TrailingDot", versionPlist("10.5."), std::nullopt, std::nullopt,
                                  std::nullopt},
                      VersionCase{"NoVersionKey",
                                  "<plist version=\"1.0\"><dict><key>ProductName</key>"
                                  "<string>macOS</string></dict></plist>",
                                  std::nullopt, std::nullopt, std::nullopt},
                      VersionCase{"VersionNotAString",
                                  "<plist version=\"1.0\"><dict><key>ProductVersion</key>"
                                  "<integer>10</integer></dict></plist>",
                                  std::nullopt, std::nullopt, std::nullopt},
                      VersionCase{"NotAPlist", "garbage", std::nullopt, std::nullopt, std::nullopt},
                      VersionCase{"EmptyFile", "", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SystemVersion, UnknownWithoutVersionFile) {
  EXPECT_EQ(readSystemVersionComponent("/nonexistent/SystemVersion.plist", 0), std::nullopt);
  testing::FakeSystemServices fake;
  ScopedSystemServices installed(fake);
  EXPECT_EQ(systemVersionComponent(VersionComponent::kMajor), std::nullopt);
}

TEST(ConsoleUser, OwnerRootMeansNobody) {
  EXPECT_EQ(consoleUserFromOwner(0), std::nullopt);
  EXPECT_EQ(consoleUserFromOwner(501), 501u);
}

TEST(RealServices, HomeFolderIsPasswordEntryOfEffectiveUser) {
  const passwd* entry = ::getpwuid(::geteuid());
  const std::optional<std::string> home = RealSystemServices().homeFolderOfEffectiveUser();
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    EXPECT_EQ(home, std::nullopt);
  } else {
    EXPECT_EQ(home, std::string(entry->pw_dir));
  }
  EXPECT_EQ(RealSystemServices().effectiveUserId(), ::geteuid());
  EXPECT_EQ(RealSystemServices().systemVersionPlistPath(),
            "/System/Library/CoreServices/SystemVersion.plist");
}

TEST(Seam, InstalledServicesAnswerAndPreviousOnesComeBack) {
  {
    testing::ScopedConsoleHome home;
    home.services().console = 4242;
    home.services().euid = 77;
    EXPECT_EQ(homeFolderOfEffectiveUser(), home.path());
    EXPECT_EQ(consoleUserId(), 4242u);
    EXPECT_EQ(effectiveUserId(), 77u);
    EXPECT_TRUE(setEffectiveUserId(4242));
    EXPECT_EQ(effectiveUserId(), 4242u);
    EXPECT_EQ(home.services().uidChanges, (std::vector<uid_t>{4242}));
    EXPECT_TRUE(std::filesystem::is_directory(home.path()));
  }
  EXPECT_NE(dynamic_cast<const RealSystemServices*>(&currentSystemServices()), nullptr);
  EXPECT_EQ(effectiveUserId(), ::geteuid());
}

TEST(ThreadId, SameWithinThreadDifferentBetweenLiveThreads) {
  const long mine = currentThreadId();
  EXPECT_EQ(currentThreadId(), mine);
  EXPECT_GT(mine, 0);
  long other = 0;
  std::thread([&] { other = currentThreadId(); }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace platform::sysinfo
