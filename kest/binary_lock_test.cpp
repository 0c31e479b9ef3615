#include "kest/binary_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kest/testing/scratch_folder.h"

namespace kest {
namespace {

constexpr int kProject = 11;

// Reads the set the way any other process would, without a BinaryLock.
struct SetProbe {
  explicit SetProbe(const std::string& path) : key(ftok(path.c_str(), kProject)) {}
  bool exists() const { return semget(key, 0, 0) != -1; }
  int value(int semaphore) const {
    int id = semget(key, 0, 0);
    return id == -1 ? -1 : semctl(id, semaphore, GETVAL);
  }
  key_t key;
};

class BinaryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    keyFile_ = folder_.write("key", "");
  }
  void TearDown() override {
    // A failing test must not leave a set behind in the kernel.
    SetProbe probe(keyFile_);
    int id = semget(probe.key, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
  testing::ScratchFolder folder_;
  std::string keyFile_;
};

// Blocks until the child writes one byte, or the pipe closes.
char readByte(int fd) {
  char byte = 0;
  return read(fd, &byte, 1) == 1 ? byte : 0;
}

bool pipeHasDataWithin(int fd, int milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval timeout{0, milliseconds * 1000};
  return select(fd + 1, &set, nullptr, nullptr, &timeout) == 1;
}

// A forked child that reports one byte to the parent, then runs `after`
// (which must not return). The parent gets the child and the reading end.
struct ReportingChild {
  pid_t pid = -1;
  int reports = -1;
};

template <typename Report, typename After>
ReportingChild forkReportingChild(Report report, After after) {
  int toParent[2];
  if (pipe(toParent) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    char result = report();
    // A report that cannot be sent ends the child: the parent then reads
    // no report, which fails its test.
    if (write(toParent[1], &result, 1) != 1) _exit(1);
    after();
  }
  close(toParent[1]);
  return {child, toParent[0]};
}

TEST_F(BinaryLockTest, MissingKeyFileRefusesCreateAndWaitReturnsAtOnce) {
  BinaryLock lock;
  EXPECT_FALSE(lock.create(folder_.file("absent"), kProject));
  EXPECT_EQ(lock.identifier(), -1);
  EXPECT_FALSE(lock.wait());
  EXPECT_FALSE(lock.release());
  EXPECT_TRUE(lock.finalize());
}

TEST_F(BinaryLockTest, FirstCreateMakesAFreeLockCountedOnce) {
  BinaryLock lock;
  ASSERT_TRUE(lock.create(keyFile_, kProject));
  SetProbe probe(keyFile_);
  EXPECT_EQ(probe.value(1), 1);
  EXPECT_EQ(probe.value(0), 1);
  EXPECT_TRUE(lock.create(keyFile_, kProject));
  EXPECT_EQ(probe.value(0), 1) << "a second create on an attached lock must not count again";
  ASSERT_TRUE(lock.wait());
  EXPECT_EQ(probe.value(1), 0);
  EXPECT_TRUE(lock.release());
  EXPECT_EQ(probe.value(1), 1);
}

TEST_F(BinaryLockTest, TwoObjectsInOneProcessExcludeEachOther) {
  BinaryLock first;
  BinaryLock second;
  ASSERT_TRUE(first.create(keyFile_, kProject));
  ASSERT_TRUE(second.create(keyFile_, kProject));
  ASSERT_TRUE(first.wait());
  std::atomic<bool> secondHolds{false};
  std::thread other([&] {
    if (second.wait()) {
      secondHolds = true;
      second.release();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondHolds) << "the second object took a lock the first holds";
  first.release();
  other.join();
  EXPECT_TRUE(secondHolds);
}

TEST_F(BinaryLockTest, ManyThreadsTakingTurnsNeverHoldItTogether) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<BinaryLock> locks(kThreads);
  for (BinaryLock& lock : locks) ASSERT_TRUE(lock.create(keyFile_, kProject));
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (BinaryLock& lock : locks) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (!lock.wait()) {
          ++refusals;
          continue;
        }
        if (holders.fetch_add(1) != 0) ++overlaps;
        holders.fetch_sub(1);
        lock.release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(SetProbe(keyFile_).value(1), 1);
}

TEST_F(BinaryLockTest, TwoProcessesExcludeEachOther) {
  BinaryLock lock;
  ASSERT_TRUE(lock.create(keyFile_, kProject));
  ASSERT_TRUE(lock.wait());
  BinaryLock childLock;
  ReportingChild child = forkReportingChild(
      [&] {
        bool took = childLock.create(keyFile_, kProject) && childLock.wait();
        if (took) childLock.release();
        return took ? 'w' : 'c';
      },
      [&] {
        childLock.finalize();
        _exit(0);
      });
  ASSERT_NE(child.pid, -1);
  EXPECT_FALSE(pipeHasDataWithin(child.reports, 200)) << "the child took a held lock";
  lock.release();
  EXPECT_EQ(readByte(child.reports), 'w');
  close(child.reports);
  waitpid(child.pid, nullptr, 0);
}

TEST_F(BinaryLockTest, HolderKilledWithSigkillDoesNotBlockTheNext) {
  BinaryLock childLock;
  ReportingChild child = forkReportingChild(
      [&] { return (childLock.create(keyFile_, kProject) && childLock.wait()) ? 'h' : 'f'; },
      [] {
        for (;;) pause();
      });
  ASSERT_NE(child.pid, -1);
  ASSERT_EQ(readByte(child.reports), 'h');
  close(child.reports);
  SetProbe probe(keyFile_);
  EXPECT_EQ(probe.value(1), 0);
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  EXPECT_EQ(probe.value(1), 1) << "the kernel did not undo the dead holder's unit";
  BinaryLock next;
  ASSERT_TRUE(next.create(keyFile_, kProject));
  EXPECT_TRUE(next.wait());
  next.release();
  // The killed process never finalized: its unit stays in the user count.
  EXPECT_EQ(probe.value(0), 2);
}

TEST_F(BinaryLockTest, LastFinalizeRemovesTheSetAndANewCreateMakesAFreshOne) {
  SetProbe probe(keyFile_);
  BinaryLock first;
  BinaryLock second;
  ASSERT_TRUE(first.create(keyFile_, kProject));
  ASSERT_TRUE(second.create(keyFile_, kProject));
  EXPECT_EQ(probe.value(0), 2);
  EXPECT_TRUE(first.finalize());
  EXPECT_EQ(first.identifier(), -1);
  EXPECT_FALSE(first.wait());
  EXPECT_TRUE(probe.exists());
  EXPECT_EQ(probe.value(0), 1);
  EXPECT_EQ(probe.value(1), 1) << "finalize must leave the lock free";
  EXPECT_TRUE(second.finalize());
  EXPECT_FALSE(probe.exists());
  EXPECT_TRUE(second.finalize()) << "finalize on a not-created lock";
  BinaryLock fresh;
  ASSERT_TRUE(fresh.create(keyFile_, kProject));
  EXPECT_EQ(probe.value(0), 1);
  EXPECT_TRUE(fresh.wait());
  fresh.release();
}

TEST_F(BinaryLockTest, CreateWaitsUntilTheCreatorHasInitialisedTheSet) {
  // Play a creator caught between its exclusive semget and its first semop.
  SetProbe probe(keyFile_);
  int setId = semget(probe.key, 2, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(setId, -1);
  BinaryLock lock;
  std::atomic<bool> created{false};
  std::atomic<bool> result{false};
  std::thread attacher([&] {
    result = lock.create(keyFile_, kProject);
    created = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(created) << "create used a set its creator had not initialised";
  EXPECT_EQ(probe.value(1), 0) << "a latecomer initialised the lock itself";
  sembuf initialise[2] = {{1, 1, 0}, {0, 1, 0}};
  ASSERT_EQ(semop(setId, initialise, 2), 0);
  attacher.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(probe.value(0), 2);
  EXPECT_TRUE(lock.wait());
  lock.release();
}

TEST_F(BinaryLockTest, DestructorDetaches) {
  SetProbe probe(keyFile_);
  {
    BinaryLock lock;
    ASSERT_TRUE(lock.create(keyFile_, kProject));
  }
  EXPECT_FALSE(probe.exists());
}

// Runs `processes` children that start together, each running `body` with
// shared memory for the verdict; returns how many children reported a fault.
template <typename Body>
int runConcurrentChildren(int processes, Body body) {
  auto* faults = static_cast<std::atomic<int>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (faults == MAP_FAILED) return -1;
  new (faults) std::atomic<int>(0);
  auto* holders = faults + 1;
  new (holders) std::atomic<int>(0);
  int startGate[2];
  if (pipe(startGate) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    pid_t child = fork();
    if (child == 0) {
      close(startGate[1]);
      readByte(startGate[0]);  // returns when the parent closes the gate
      if (!body(*holders)) faults->fetch_add(1);
      _exit(0);
    }
    if (child > 0) children.push_back(child);
  }
  close(startGate[0]);
  close(startGate[1]);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  int result = faults->load() + (processes - static_cast<int>(children.size()));
  munmap(faults, 4096);
  return result;
}

TEST_F(BinaryLockTest, ConcurrentFirstCreatorsNeverHoldTheLockTogether) {
  std::string key = keyFile_;
  // Every round starts without a set, so that all children race to create it.
  for (int round = 0; round < 8; ++round) {
    ASSERT_FALSE(SetProbe(keyFile_).exists());
    int faults = runConcurrentChildren(12, [key](std::atomic<int>& holders) {
      BinaryLock lock;
      if (!lock.create(key, kProject) || !lock.wait()) return false;
      bool exclusive = holders.fetch_add(1) == 0;
      usleep(2000);
      holders.fetch_sub(1);
      lock.release();
      lock.finalize();
      return exclusive;
    });
    ASSERT_EQ(faults, 0) << "round " << round;
  }
}

TEST_F(BinaryLockTest, AttachingWhileTheLastUserLeavesNeverLosesTheSet) {
  std::string key = keyFile_;
  int faults = runConcurrentChildren(6, [key](std::atomic<int>&) {
    for (int round = 0; round < 300; ++round) {
      BinaryLock lock;
      if (!lock.create(key, kProject) || !lock.wait()) return false;
      lock.release();
      if (!lock.finalize()) return false;
    }
    return true;
  });
  EXPECT_EQ(faults, 0);
  EXPECT_FALSE(SetProbe(keyFile_).exists());
}

}  // namespace
}  // namespace kest
