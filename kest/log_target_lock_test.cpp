// The file target with a bounded lock wait: whatever state the lock's set is
// in, every record reaches the file, and a line says once why records were
// written without the lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kest/binary_lock.h"
#include "kest/log_target_default.h"
#include "kest/logging_core.h"
#include "platform/sysinfo/testing/fake_system_services.h"
#include "vocabulary/testing/scratch_folder.h"

namespace kest {
namespace {

constexpr int kLockProject = 11;

std::vector<std::string> messagesOf(const std::string& text) {
  std::istringstream lines(text);
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.substr(line.rfind(" | ") + 3));
  }
  return messages;
}

// A child process holding the log's lock (taken with undo) until it is
// killed, as a local user can.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      BinaryLock lock;
      char result = lock.create(path, kLockProject) && lock.wait() ? 'h' : 'f';
      // A report that cannot be sent ends the child: the parent then reads
      // no report and knows the lock is not held.
      if (write(ready[1], &result, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char result = 0;
    holding_ = read(ready[0], &result, 1) == 1 && result == 'h';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

class LogTargetLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_FALSE(folder_.path().empty());
    path_ = folder_.write("run.log", "");
    key_ = ftok(path_.c_str(), kLockProject);
    ASSERT_NE(key_, -1);
  }
  void TearDown() override {
    int id = semget(key_, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }

  void writeRecords(LogTargetDefault& target, const std::vector<std::string>& messages) {
    for (const std::string& message : messages) {
      target.writeLog(kLogLevelInfo, nullptr, nullptr, nullptr, "C", nullptr, nullptr,
                      message.c_str(), nullptr, 0);
    }
  }

  // Registers a bounded target on the file, lets `meanwhile` act on the
  // registered target's set, writes three records and unregisters; returns
  // the messages in the file.
  template <typename Meanwhile>
  std::vector<std::string> logThrough(Meanwhile meanwhile) {
    LogTargetDefault target("TEST");
    target.setLogFile("run.log", folder_.path().c_str());
    target.setLockWaitBudget(std::chrono::milliseconds(300));
    if (!LoggingCore::getInstance()->registerTarget(&target)) return {"not registered"};
    meanwhile();
    writeRecords(target, {"one", "two", "three"});
    LoggingCore::getInstance()->unregisterTarget(&target);
    return messagesOf(validator::testing::readWholeFile(path_));
  }

  platform::sysinfo::testing::ScopedConsoleHome home_;
  validator::testing::ScratchFolder folder_;
  std::string path_;
  key_t key_ = -1;
};

TEST_F(LogTargetLockTest, LockHeldForGoodStillLetsEveryRecordThroughAfterOneNotice) {
  LockHolder holder(path_);
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(logThrough([] {}),
            (std::vector<std::string>{std::string(kLockHeldNotice), "one", "two", "three"}));
}

TEST_F(LogTargetLockTest, SetOfTheWrongShapeStillLetsEveryRecordThroughAfterOneNotice) {
  ASSERT_NE(semget(key_, 1, IPC_CREAT | IPC_EXCL | 0666), -1);
  EXPECT_EQ(logThrough([] {}),
            (std::vector<std::string>{std::string(kLockUnusableNotice), "one", "two", "three"}));
}

TEST_F(LogTargetLockTest, ThreadsWritingWithoutTheLockNeverMixTheirLines) {
  // Without the lock nothing between processes orders the writers, but the
  // threads of one process still share the target: each line must come out
  // whole and once.
  ASSERT_NE(semget(key_, 1, IPC_CREAT | IPC_EXCL | 0666), -1);
  LogTargetDefault target("TEST");
  target.setLogFile("run.log", folder_.path().c_str());
  target.setLockWaitBudget(std::chrono::milliseconds(300));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(&target));
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&target, t] {
      // Messages of different lengths, so that a shared buffer shows torn lines.
      const std::string padding(static_cast<size_t>(t) * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        const std::string message = "t" + std::to_string(t) + "-" + std::to_string(i) + padding;
        target.writeLog(kLogLevelInfo, nullptr, nullptr, nullptr, "C", nullptr, nullptr,
                        message.c_str(), nullptr, 0);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  LoggingCore::getInstance()->unregisterTarget(&target);

  std::vector<std::string> expected{std::string(kLockUnusableNotice)};
  for (int t = 0; t < kThreads; ++t) {
    const std::string padding(static_cast<size_t>(t) * 37, static_cast<char>('a' + t));
    for (int i = 0; i < kRecords; ++i) {
      expected.push_back("t" + std::to_string(t) + "-" + std::to_string(i) + padding);
    }
  }
  std::vector<std::string> messages = messagesOf(validator::testing::readWholeFile(path_));
  std::sort(expected.begin(), expected.end());
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, expected);
}

TEST_F(LogTargetLockTest, SetRemovedAfterRegistrationIsMadeAgainAndUsed) {
  const auto messages = logThrough([&] {
    int id = semget(key_, 0, 0);
    ASSERT_NE(id, -1);
    ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  });
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(semget(key_, 0, 0), -1) << "the new set outlived its only user";
}

TEST_F(LogTargetLockTest, UnboundedTargetStillDropsWhatItCannotLock) {
  ASSERT_NE(semget(key_, 1, IPC_CREAT | IPC_EXCL | 0666), -1);
  LogTargetDefault target("TEST");
  target.setLogFile("run.log", folder_.path().c_str());
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(&target));
  writeRecords(target, {"one"});
  EXPECT_TRUE(target.lastWriteFailed());
  LoggingCore::getInstance()->unregisterTarget(&target);
  EXPECT_TRUE(messagesOf(validator::testing::readWholeFile(path_)).empty());
}

TEST_F(LogTargetLockTest, RetiredTargetKeepsWritingAndLeavesNoSetBehind) {
  LogTargetDefault target("TEST");
  target.setLogFile("run.log", folder_.path().c_str());
  target.setLockWaitBudget(std::chrono::milliseconds(300));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(&target));
  writeRecords(target, {"before"});
  EXPECT_TRUE(target.retireLock());
  EXPECT_EQ(semget(key_, 0, 0), -1) << "its only user retired, the set must be gone";
  writeRecords(target, {"after"});
  LoggingCore::getInstance()->unregisterTarget(&target);
  EXPECT_EQ(messagesOf(validator::testing::readWholeFile(path_)),
            (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(semget(key_, 0, 0), -1);
}

}  // namespace
}  // namespace kest
