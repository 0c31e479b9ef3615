#include "kest/log_target_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kest/logging_core.h"
#include "kest/testing/recording_target.h"
#include "platform/sysinfo/testing/fake_system_services.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using platform::sysinfo::testing::ScopedConsoleHome;
using testing::RecordingTarget;

class TargetBaseTest : public ::testing::Test {
 protected:
  void placeMarker(const std::string& name) {
    fs::create_directories(home_.logsFolder());
    std::ofstream(home_.logsFolder() + "/" + name) << "";
  }
  std::string otherFolder() {
    const std::string folder = home_.path() + "/elsewhere";
    fs::create_directories(folder);
    return folder;
  }

  ScopedConsoleHome home_;
};

TEST_F(TargetBaseTest, NewTargetHasDefaults) {
  RecordingTarget target("ID");
  EXPECT_EQ(target.getIdentifier(), "ID");
  EXPECT_EQ(target.getSeparator(), " | ");
  EXPECT_EQ(target.getLogFileName(), "KEST.log");
  EXPECT_EQ(target.getLogFilePath(), "");
  EXPECT_EQ(target.getLogLevel(), kLogLevelInfo);
  EXPECT_TRUE(target.isUsable());
  EXPECT_FALSE(target.isAttached());
  EXPECT_EQ(target.getRefCount(), 0);
}

TEST_F(TargetBaseTest, ConstructionReadsMarkersUnderDefaultFileName) {
  placeMarker("KEST.trace");
  RecordingTarget target("ID");
  EXPECT_EQ(target.getLogLevel(), kLogLevelTrace);
}

TEST_F(TargetBaseTest, SetIdentifierRejectsNull) {
  RecordingTarget target("ID");
  EXPECT_FALSE(target.setIdentifier(nullptr));
  EXPECT_EQ(target.getIdentifier(), "ID");
  EXPECT_TRUE(target.setIdentifier("OTHER"));
  EXPECT_EQ(target.getIdentifier(), "OTHER");
}

struct MarkerCase {
  const char* name;
  std::vector<std::string> markers;
  int requested;
  int expected;
};

void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

class MarkerFiles : public TargetBaseTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerFiles, LowerTheThresholdOfRunLog) {
  for (const std::string& marker : GetParam().markers) placeMarker(marker);
  RecordingTarget target("ID");
  // The markers sit in the default log folder whatever folder the log is in.
  ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  target.setLogLevel(Log_Level(GetParam().requested));
  EXPECT_EQ(target.getLogLevel(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkerFiles,
    ::testing::Values(
        MarkerCase{"PerFileTraceBeatsRequested", {"run.trace"}, 50, 10},
        MarkerCase{"PerFileTraceRaisesZeroToTrace", {"run.trace"}, 0, 10},
        MarkerCase{"PerFileDebugLowersHighLevel", {"run.debug"}, 50, 20},
        MarkerCase{"PerFileDebugFromTwentyOne", {"run.debug"}, 21, 20},
        MarkerCase{"PerFileDebugKeepsTwenty", {"run.debug"}, 20, 20},
        MarkerCase{"PerFileDebugKeepsTrace", {"run.debug"}, 10, 10},
        MarkerCase{"SharedTrace", {"wex.trace"}, 50, 10},
        MarkerCase{"SharedDebug", {"wex.debug"}, 30, 20},
        MarkerCase{"SharedDebugKeepsTrace", {"wex.debug"}, 10, 10},
        MarkerCase{"NoMarker", {}, 50, 50}, MarkerCase{"NoMarkerKeepsZero", {}, 0, 0},
        MarkerCase{"OtherLogsMarkerIgnored", {"other.trace", "other.debug"}, 50, 50},
        MarkerCase{"PerFileDebugBeatsSharedTrace", {"run.debug", "wex.trace"}, 50, 20},
        MarkerCase{"PerFileDebugStopsEvenWhenNotApplied", {"run.debug", "wex.trace"}, 20, 20},
        MarkerCase{"TraceBeatsDebugOfSameKind", {"run.trace", "run.debug"}, 50, 10},
        MarkerCase{"SharedTraceBeatsSharedDebug", {"wex.trace", "wex.debug"}, 50, 10}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TargetBaseTest, MarkerThatIsAFolderDoesNotCount) {
  fs::create_directories(home_.logsFolder() + "/run.trace");
  fs::create_directories(home_.logsFolder() + "/wex.trace");
  RecordingTarget target("ID");
  ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  target.setLogLevel(kLogLevelError);
  EXPECT_EQ(target.getLogLevel(), kLogLevelError);
}

// A link in the console user's folder could point anywhere root may look:
// whether a marker counted would then tell that user whether the path
// exists. Only a regular file counts, and it is looked up as that user.
TEST_F(TargetBaseTest, MarkerThatIsALinkDoesNotCountAndMarkersAreLookedUpAsTheConsoleUser) {
  const std::string regular = otherFolder() + "/a file";
  std::ofstream(regular) << "";
  fs::create_directories(home_.logsFolder());
  fs::create_symlink(regular, home_.logsFolder() + "/run.trace");
  fs::create_symlink(regular, home_.logsFolder() + "/wex.debug");
  constexpr uid_t kConsoleUser = 65534;
  home_.services().console = kConsoleUser;
  RecordingTarget target("ID");
  ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  home_.services().uidChanges.clear();
  target.setLogLevel(kLogLevelError);
  EXPECT_EQ(target.getLogLevel(), kLogLevelError);
  const auto& changes = home_.services().uidChanges;
  EXPECT_GE(std::count(changes.begin(), changes.end(), kConsoleUser), 4)
      << "each marker looked up as the console user";
  EXPECT_EQ(home_.services().euid, ::geteuid()) << "the own identity is back";
  placeMarker("wex.trace");
  target.setLogLevel(kLogLevelError);
  EXPECT_EQ(target.getLogLevel(), kLogLevelTrace) << "a regular file still counts";
}

// A marker counts only as a file with one name that its user (or root)
// owns, in a Logs folder reached without a link: otherwise whether it
// counted would tell the user something of a file or folder root may see.
TEST_F(TargetBaseTest, MarkerWithASecondNameAnotherOwnerOrALinkOnTheWayDoesNotCount) {
  constexpr uid_t kConsoleUser = 65534;
  home_.services().console = kConsoleUser;
  const std::string logs = home_.logsFolder();
  fs::create_directories(logs);
  const auto levelWith = [&](const std::function<void()>& place) {
    fs::remove_all(logs);
    fs::create_directories(logs);
    ASSERT_EQ(::chown(logs.c_str(), kConsoleUser, kConsoleUser), 0);
    place();
    RecordingTarget target("ID");
    ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
    target.setLogLevel(kLogLevelError);
    EXPECT_EQ(target.getLogLevel(), kLogLevelError);
  };
  const std::string elsewhere = otherFolder() + "/root's file";
  std::ofstream(elsewhere) << "";
  levelWith([&] { fs::create_hard_link(elsewhere, logs + "/wex.trace"); });
  levelWith([&] {
    std::ofstream(logs + "/wex.trace") << "";
    ASSERT_EQ(::chown((logs + "/wex.trace").c_str(), 4321, 4321), 0);
  });
  // The Logs folder swapped for a link to a folder with a marker in it.
  const std::string hidden = otherFolder() + "/hidden";
  fs::create_directories(hidden);
  std::ofstream(hidden + "/wex.trace") << "";
  levelWith([&] {
    fs::remove_all(logs);
    fs::create_directory_symlink(hidden, logs);
  });
  fs::remove(logs);
  fs::create_directories(logs);
  std::ofstream(logs + "/wex.trace") << "";
  ASSERT_EQ(::chown((logs + "/wex.trace").c_str(), kConsoleUser, kConsoleUser), 0);
  RecordingTarget target("ID");
  ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  target.setLogLevel(kLogLevelError);
  EXPECT_EQ(target.getLogLevel(), kLogLevelTrace) << "the user's own marker counts";
}

TEST_F(TargetBaseTest, MarkersAreReadOnlyWhenLevelIsSet) {
  RecordingTarget target("ID");
  ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  target.setLogLevel(kLogLevelError);
  placeMarker("run.trace");
  EXPECT_EQ(target.getLogLevel(), kLogLevelError);
  target.setLogLevel(kLogLevelError);
  EXPECT_EQ(target.getLogLevel(), kLogLevelTrace);
}

TEST_F(TargetBaseTest, UnknownHomeLeavesRequestedLevel) {
  placeMarker("wex.trace");
  RecordingTarget target("ID");
  home_.services().home.reset();
  target.setLogLevel(kLogLevelError);
  EXPECT_EQ(target.getLogLevel(), kLogLevelError);
}

TEST_F(TargetBaseTest, LogFileInGivenFolderIsCreatedAndNamed) {
  RecordingTarget target("ID");
  const std::string folder = otherFolder();
  EXPECT_TRUE(target.setLogFile("run.log", folder.c_str()));
  EXPECT_EQ(target.getLogFilePath(), folder + "/run.log");
  EXPECT_EQ(target.getLogFileName(), "run.log");
  EXPECT_TRUE(target.isUsable());
  EXPECT_TRUE(fs::is_regular_file(folder + "/run.log"));
  // Test-opened only: the target's own stream stays closed until it is attached.
  EXPECT_FALSE(target.ownStreamIsOpen());
}

TEST_F(TargetBaseTest, NameWithFolderPartMakesTargetUnusable) {
  RecordingTarget target("ID");
  EXPECT_FALSE(target.setLogFile("logs/run.log", otherFolder().c_str()));
  EXPECT_FALSE(target.isUsable());
  EXPECT_EQ(target.streamHandleCalls, 0);
}

TEST_F(TargetBaseTest, NoNameNoFolderMeansKestLogInDefaultFolderCreatedWhenMissing) {
  RecordingTarget target("ID");
  // Looking for markers at construction made the folder already.
  fs::remove_all(home_.path() + "/Library");
  EXPECT_TRUE(target.setLogFile(nullptr, nullptr));
  EXPECT_EQ(target.getLogFilePath(), home_.path() + "/Library/Logs/KEST.log");
  EXPECT_TRUE(fs::is_directory(home_.logsFolder()));
  EXPECT_TRUE(target.setLogFile("", ""));
  EXPECT_EQ(target.getLogFilePath(), home_.path() + "/Library/Logs/KEST.log");
}

TEST_F(TargetBaseTest, MissingNameKeepsCurrentName) {
  RecordingTarget target("ID");
  ASSERT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  fs::create_directories(home_.path() + "/second");
  EXPECT_TRUE(target.setLogFile(nullptr, (home_.path() + "/second").c_str()));
  EXPECT_EQ(target.getLogFilePath(), home_.path() + "/second/run.log");
}

TEST_F(TargetBaseTest, MissingGivenFolderIsNotCreatedAndTargetIsUnusable) {
  RecordingTarget target("ID");
  const std::string missing = home_.path() + "/missing";
  EXPECT_FALSE(target.setLogFile("run.log", missing.c_str()));
  EXPECT_FALSE(target.isUsable());
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(TargetBaseTest, UsableAgainAfterLaterSuccess) {
  RecordingTarget target("ID");
  ASSERT_FALSE(target.setLogFile("run.log", (home_.path() + "/missing").c_str()));
  EXPECT_TRUE(target.setLogFile("run.log", otherFolder().c_str()));
  EXPECT_TRUE(target.isUsable());
}

TEST_F(TargetBaseTest, AttachedTargetRepointsItsOwnStream) {
  RecordingTarget target("ATTACH");
  target.attachOnRegister = true;
  ASSERT_TRUE(target.setLogFile("first.log", otherFolder().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(&target));
  ASSERT_TRUE(target.isAttached());

  ASSERT_TRUE(target.setLogFile("second.log", otherFolder().c_str()));
  EXPECT_TRUE(target.ownStreamIsOpen());
  EXPECT_TRUE(fs::is_regular_file(otherFolder() + "/second.log"));
  EXPECT_TRUE(LoggingCore::getInstance()->unregisterTarget(&target));
  EXPECT_FALSE(target.isAttached());
}

TEST_F(TargetBaseTest, ReferenceCountIsExactUnderConcurrentChanges) {
  RecordingTarget target("ID");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) target.incrementRefCount();
      for (int i = 0; i < kRounds / 2; ++i) target.decrementRefCount();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(target.getRefCount(), kThreads * kRounds / 2);
}

}  // namespace
}  // namespace kest
