#include "runlog/zun_facade.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kest/log_target_default.h"
#include "platform/sysinfo/testing/fake_system_services.h"
#include "runlog/logging_service.h"
#include "runlog/run_log.h"
#include "runlog/service_registry.h"
#include "runlog/testing/captured_run_log.h"
#include "vocabulary/testing/scratch_folder.h"

namespace {

using runlog::testing::parseRecordLine;
using runlog::testing::readLines;
using runlog::testing::RecordLine;

// Every test gets its own folder, and a console user whose home folder lies
// inside it, so that the library's default log folder is the test's too.
class ZUNFacadeTest : public ::testing::Test {
 protected:
  ZUNFacadeTest() {
    fakeServices_.home = scratch_.file("home");
    fakeServices_.console = ::geteuid();
    std::filesystem::create_directories(*fakeServices_.home);
  }
  ~ZUNFacadeTest() override {
    for (auto* service : held_) ZUNRelease(service);
  }

  // A service of its own name, attached to a file in the test's folder.
  ZUNLoggingService* attachedService(const std::string& fileName, const char* name = "test") {
    ZUNLoggingService* service = hold(ZUNGetLoggingService(name));
    ZUNFileLogger* logger = ZUNCreateFileLogger(scratch_.file(fileName).c_str());
    ZUNAttachLogger(service, logger);
    ZUNRelease(logger);
    return service;
  }
  ZUNLoggingService* hold(ZUNLoggingService* service) {
    held_.push_back(service);
    return service;
  }
  void releaseHeld() {
    for (auto* service : held_) ZUNRelease(service);
    held_.clear();
  }
  std::vector<RecordLine> records(const std::string& fileName) const {
    std::vector<RecordLine> result;
    for (const auto& line : readLines(scratch_.file(fileName))) {
      result.push_back(parseRecordLine(line));
    }
    return result;
  }
  std::string consoleLogsFolder() const { return *fakeServices_.home + "/Library/Logs"; }

  validator::testing::ScratchFolder scratch_;
  platform::sysinfo::testing::FakeSystemServices fakeServices_;
  platform::sysinfo::ScopedSystemServices scopedServices_{fakeServices_};
  std::vector<ZUNLoggingService*> held_;
};

TEST_F(ZUNFacadeTest, FacadeLevelsReachTheirLibraryLabels) {
  struct Case {
    int level;
    const char* label;
  };
  const Case cases[] = {{4, "INFO"},  {2, "ERROR"}, {1, "ERROR"}, {3, "WARN"},
                        {5, "DEBUG"}, {0, "INFO"},  {6, "INFO"},  {-1, "INFO"}};
  ZUNLoggingService* service = attachedService("run.log");
  for (const auto& c : cases) {
    ZUNLog(service, "KEMValidator", c.level, "Terminal command launched");
  }
  const auto lines = records("run.log");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].level);
    EXPECT_EQ(lines[i].fieldCount, 10u);
    EXPECT_EQ(lines[i].label, cases[i].label);
    EXPECT_EQ(lines[i].component, "KEMValidator");
    EXPECT_EQ(lines[i].detail1, "");
    EXPECT_EQ(lines[i].detail2, "");
    EXPECT_EQ(lines[i].message, "Terminal command launched");
  }
}

TEST_F(ZUNFacadeTest, MessageLongerThan2047CharactersIsCut) {
  ZUNLoggingService* service = attachedService("run.log");
  const std::string longText(3000, 'a');
  ZUNLog(service, "KEMValidator", 4, "%s", longText.c_str());
  const auto lines = records("run.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, std::string(2047, 'a'));
}

TEST_F(ZUNFacadeTest, PercentInAFormattedMessageIsNeverTakenAsADirective) {
  ZUNLoggingService* service = attachedService("run.log");
  ZUNLog(service, "KEMValidator", 4, "%s", "count %d of %s%n");
  ZUNLog(service, "KEMValidator", 2, "literal %%d and %d", 7);
  const auto lines = records("run.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "count %d of %s%n");
  EXPECT_EQ(lines[1].message, "literal %d and 7");
}

TEST_F(ZUNFacadeTest, NullComponentWritesAnEmptyComponentField) {
  ZUNLoggingService* service = attachedService("run.log");
  ZUNLog(service, "First", 4, "one");
  ZUNLog(service, nullptr, 4, "two");
  const auto lines = records("run.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].component, "First");
  EXPECT_EQ(lines[1].component, "");
  EXPECT_EQ(lines[1].message, "two");
}

TEST_F(ZUNFacadeTest, ServiceThatWasNeverAttachedWritesNothing) {
  ZUNLoggingService* attached = attachedService("run.log", "attached");
  ZUNLoggingService* unattached = hold(ZUNGetLoggingService("unattached"));
  ZUNLog(unattached, "KEMValidator", 4, "dropped");
  ZUNLog(attached, "KEMValidator", 4, "kept");
  EXPECT_EQ(runlog::testing::readMessages(scratch_.file("run.log")),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(unattached->fileTarget(), nullptr);
}

TEST_F(ZUNFacadeTest, LinesAfterClosingTheRunLogAreDropped) {
  ZUNLoggingService* const previous = runLogService;
  runLogService = attachedService("run.log", "run log");
  held_.pop_back();  // the handle's reference is closeRunLog's to drop
  ZUNLog(runLogService, "KEMValidator", 4, "before");
  closeRunLog();
  EXPECT_EQ(runLogService, nullptr);
  EXPECT_EQ(ZUNServiceRegistry().count("run log"), 0u);
  ZUNLog(runLogService, "KEMValidator", 4, "after");
  closeRunLog();  // a second close has nothing left to release
  runLogService = previous;
  EXPECT_EQ(runlog::testing::readMessages(scratch_.file("run.log")),
            std::vector<std::string>{"before"});
  // The null handle reached the default service, which was made for the
  // call and is gone again.
  EXPECT_EQ(ZUNServiceRegistry().count(kZUNDefaultServiceName), 0u);
}

TEST_F(ZUNFacadeTest, RegistryHandsOutOneServicePerNameWithAReferenceEach) {
  ZUNLoggingService* first = ZUNGetLoggingService("x");
  ZUNLoggingService* second = ZUNGetLoggingService("x");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->referenceCount(), 2);
  EXPECT_EQ(first->name(), "x");
  ZUNRelease(first);
  EXPECT_EQ(ZUNServiceRegistry().count("x"), 1u);
  ZUNRelease(second);
  EXPECT_EQ(ZUNServiceRegistry().count("x"), 0u);
  ZUNLoggingService* third = ZUNGetLoggingService("x");
  EXPECT_EQ(third->referenceCount(), 1);
  EXPECT_EQ(ZUNServiceRegistry().at("x"), third);
  ZUNRelease(third);
}

TEST_F(ZUNFacadeTest, ReferenceCountSurvivesConcurrentRetainsAndReleases) {
  ZUNFileLogger* logger = ZUNCreateFileLogger("/concurrent.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([logger] {
      for (int i = 0; i < 20000; ++i) {
        logger->retain();
        logger->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logger->referenceCount(), 1);
  ZUNRelease(logger);
}

TEST_F(ZUNFacadeTest, NullNameMeansTheDefaultService) {
  ZUNLoggingService* service = hold(ZUNGetLoggingService(nullptr));
  EXPECT_EQ(service->name(), "FtYhL0eJ");
  EXPECT_EQ(ZUNServiceRegistry().at("FtYhL0eJ"), service);
  EXPECT_EQ(service->typeCode(), 0x4C6F6720u);
}

TEST_F(ZUNFacadeTest, FileLoggerStandsForItsPathWithOneReference) {
  ZUNFileLogger* logger = ZUNCreateFileLogger("/some/where.log");
  EXPECT_EQ(logger->getPath(), "/some/where.log");
  EXPECT_EQ(logger->typeCode(), 0x464C6F67u);
  EXPECT_EQ(logger->referenceCount(), 1);
  ZUNLoggingService* service = hold(ZUNGetLoggingService("holder"));
  service->attachLogger(logger);
  EXPECT_EQ(logger->referenceCount(), 2);
  ZUNRelease(logger);
  ASSERT_EQ(service->attachedLoggers().size(), 1u);
  EXPECT_EQ(service->attachedLoggers()[0]->referenceCount(), 1);
}

TEST_F(ZUNFacadeTest, IdentifierIsKestlibOnlyForTheLibrarysOwnFileName) {
  struct Case {
    const char* fileName;
    const char* identifier;
  };
  const Case cases[] = {
      {"kestlib.log", "KESTLIB"},
      {"kestlib.log.1", "ZUN"},
      {kRunLogFileName, "ZUN"},
      {"Kestlib.log", "ZUN"},
  };
  for (const auto& c : cases) {
    ZUNLoggingService* service = attachedService(c.fileName, c.fileName);
    ASSERT_NE(service->fileTarget(), nullptr) << c.fileName;
    EXPECT_EQ(service->fileTarget()->getIdentifier(), c.identifier) << c.fileName;
    EXPECT_EQ(service->fileTarget()->getLogFilePath(), scratch_.file(c.fileName));
    releaseHeld();
  }
}

TEST_F(ZUNFacadeTest, PathWithoutFolderFallsBackToTheConsoleUsersLogFolder) {
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"run.log", consoleLogsFolder() + "/KEST.log"},
      {"/run.log", consoleLogsFolder() + "/run.log"},
  };
  for (const auto& c : cases) {
    ZUNLoggingService* service = hold(ZUNGetLoggingService(c.path));
    ZUNFileLogger* logger = ZUNCreateFileLogger(c.path);
    ZUNAttachLogger(service, logger);
    ZUNRelease(logger);
    ASSERT_NE(service->fileTarget(), nullptr) << c.path;
    EXPECT_EQ(service->fileTarget()->getLogFilePath(), c.expected) << c.path;
    ZUNLog(service, "KEMValidator", 4, "%s", c.path);
    releaseHeld();
    EXPECT_EQ(runlog::testing::readMessages(c.expected), std::vector<std::string>{c.path});
  }
}

TEST_F(ZUNFacadeTest, SecondAttachKeepsTheIdentifierAndRepointsTheTarget) {
  ZUNLoggingService* service = attachedService("kestlib.log");
  ZUNLog(service, "KEMValidator", 4, "first file");
  ZUNFileLogger* second = ZUNCreateFileLogger(scratch_.file("second.log").c_str());
  ZUNAttachLogger(service, second);
  ZUNRelease(second);
  ZUNLog(service, "KEMValidator", 4, "second file");
  EXPECT_EQ(service->fileTarget()->getIdentifier(), "KESTLIB");
  EXPECT_EQ(service->attachedLoggers().size(), 2u);
  EXPECT_EQ(runlog::testing::readMessages(scratch_.file("kestlib.log")),
            std::vector<std::string>{"first file"});
  EXPECT_EQ(runlog::testing::readMessages(scratch_.file("second.log")),
            std::vector<std::string>{"second file"});
}

TEST_F(ZUNFacadeTest, AnythingButAFileLoggerIsNotAttached) {
  ZUNLoggingService* service = hold(ZUNGetLoggingService("target"));
  ZUNLoggingService* notALogger = hold(ZUNGetLoggingService("other"));
  ZUNAttachLogger(service, notALogger);
  ZUNAttachLogger(service, nullptr);
  ZUNRelease(nullptr);
  EXPECT_EQ(service->fileTarget(), nullptr);
  EXPECT_TRUE(service->attachedLoggers().empty());
  EXPECT_EQ(notALogger->referenceCount(), 1);
}

TEST_F(ZUNFacadeTest, NullServiceMeansTheDefaultServiceForAttachAndLog) {
  ZUNLoggingService* defaultService = hold(ZUNGetLoggingService(nullptr));
  ZUNFileLogger* logger = ZUNCreateFileLogger(scratch_.file("default.log").c_str());
  ZUNAttachLogger(nullptr, logger);
  ZUNRelease(logger);
  ZUNLog(nullptr, "KEMValidator", 4, "through the default");
  EXPECT_EQ(defaultService->referenceCount(), 1);
  EXPECT_EQ(defaultService->attachedLoggers().size(), 1u);
  EXPECT_EQ(runlog::testing::readMessages(scratch_.file("default.log")),
            std::vector<std::string>{"through the default"});
}

TEST_F(ZUNFacadeTest, DestroyedServiceKeepsItsLinesAndLeavesNoLockBehind) {
  const std::string path = scratch_.file("run.log");
  ZUNLoggingService* service = attachedService("run.log");
  ZUNLog(service, "KEMValidator", 4, "last line");
  const key_t key = ::ftok(path.c_str(), 11);
  ASSERT_NE(key, -1);
  ASSERT_NE(::semget(key, 0, 0), -1) << "the target should hold a lock on its file";
  releaseHeld();
  EXPECT_EQ(runlog::testing::readMessages(path), std::vector<std::string>{"last line"});
  errno = 0;
  EXPECT_EQ(::semget(key, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // The file is closed and writable again by a new service.
  ZUNLoggingService* again = attachedService("run.log");
  ZUNLog(again, "KEMValidator", 4, "appended");
  EXPECT_EQ(runlog::testing::readMessages(path),
            (std::vector<std::string>{"last line", "appended"}));
}

TEST_F(ZUNFacadeTest, NewRunLogFileIsOpenToEveryone) {
  const mode_t previous = ::umask(077);
  attachedService("run.log");
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat(scratch_.file("run.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u);
}

}  // namespace

namespace {

// Whatever squats the log file's name, the service says so once on standard
// error, leaves the squatter as it was and goes on dropping its lines.
TEST_F(ZUNFacadeTest, LogFileThatCannotBeOpenedIsSaidOnceOnStandardError) {
  struct Case {
    const char* squatter;
    const char* reason;
    void (*make)(const std::string& path, const std::string& victim);
  } cases[] = {
      {"folder", "a folder is in its place",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_directory(path);
       }},
      {"FIFO", "something other than a regular file is in its place",
       [](const std::string& path, const std::string&) { mkfifo(path.c_str(), 0666); }},
      {"symbolic link", "a symbolic link is in its place",
       [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squatter);
    const std::string fileName = std::string("squatted-") + c.squatter + ".log";
    const std::string path = scratch_.file(fileName);
    const std::string victim = scratch_.write(std::string("victim-") + c.squatter, "precious");
    c.make(path, victim);
    ::testing::internal::CaptureStderr();
    ZUNLoggingService* service = attachedService(fileName, c.squatter);
    ZUNLog(service, "KEMValidator", 4, "a line");
    ZUNLog(service, "KEMValidator", 2, "Global Error Code:0");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Log file " + path + " cannot be opened (" + c.reason +
                        "): its lines are not written.\n");
    EXPECT_EQ(validator::testing::readWholeFile(victim), "precious");
  }
}

}  // namespace
