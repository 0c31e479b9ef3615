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

#include "vocabulary/testing/scratch_folder.h"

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
  validator::testing::ScratchFolder folder_;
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

// A child that takes the lock and holds it until killed; its pid is -1
// when it could not be started or did not get the lock.
ReportingChild forkHolder(const std::string& keyFile) {
  BinaryLock childLock;
  ReportingChild holder = forkReportingChild(
      [&] { return (childLock.create(keyFile, kProject) && childLock.wait()) ? 'h' : 'f'; },
      [] {
        for (;;) pause();
      });
  if (holder.pid == -1) return holder;
  const bool holds = readByte(holder.reports) == 'h';
  close(holder.reports);
  if (!holds) {
    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    holder.pid = -1;
  }
  return holder;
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
  ReportingChild child = forkHolder(keyFile_);
  ASSERT_NE(child.pid, -1);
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

// Sets made by someone else than a BinaryLock, in the states a local user
// (or a peer following the plain algorithm, or a creator that died) can
// leave them in. A bounded create and wait must not be held up by any of
// them, and the lock is free again afterwards wherever it can be used.
struct ForeignSet {
  const char* state;
  // Makes the set for `key`; false when it could not.
  bool (*make)(key_t key);
  bool attaches;
  LockWait firstWait;
};

int makeRawSet(key_t key, int semaphores) {
  return semget(key, semaphores, IPC_CREAT | IPC_EXCL | 0666);
}

bool setLockValue(int setId, int value) {
  return setId != -1 && semctl(setId, 1, SETVAL, value) == 0;
}

// A child takes the lock without undo and ends: nobody will give it back.
bool takenWithoutUndoByADeadProcess(key_t key) {
  int setId = makeRawSet(key, 2);
  sembuf initialise[2] = {{1, 1, 0}, {0, 1, 0}};
  if (setId == -1 || semop(setId, initialise, 2) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    sembuf take{1, -1, 0};
    _exit(semop(setId, &take, 1) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

const ForeignSet kForeignSets[] = {
    {"plain creator: lock set to 1, never operated on",
     [](key_t key) { return setLockValue(makeRawSet(key, 2), 1); }, true, LockWait::kTaken},
    {"never initialised: its creator died before its first operation",
     [](key_t key) { return makeRawSet(key, 2) != -1; }, true, LockWait::kTaken},
    {"lock raised above 1", [](key_t key) { return setLockValue(makeRawSet(key, 2), 5); }, true,
     LockWait::kTaken},
    {"one semaphore only", [](key_t key) { return makeRawSet(key, 1) != -1; }, false,
     LockWait::kUnusable},
    // Nothing tells a dead taker from a live holder that anyone could not
    // forge: the lock stays taken, and costs the budget once.
    {"lock taken without undo by a process that ended", takenWithoutUndoByADeadProcess, true,
     LockWait::kTimedOut},
};

TEST_F(BinaryLockTest, BoundedCreateAndWaitCopeWithEverySetSomeoneElseMade) {
  for (const ForeignSet& foreign : kForeignSets) {
    SCOPED_TRACE(foreign.state);
    SetProbe probe(keyFile_);
    ASSERT_TRUE(foreign.make(probe.key));
    WaitBudget budget(std::chrono::seconds(2));
    BinaryLock lock;
    EXPECT_EQ(lock.create(keyFile_, kProject, budget), foreign.attaches);
    EXPECT_EQ(lock.wait(budget), foreign.firstWait);
    if (foreign.firstWait == LockWait::kTaken) {
      EXPECT_TRUE(lock.release());
      EXPECT_EQ(lock.wait(budget), LockWait::kTaken) << "the lock was not free again";
      EXPECT_TRUE(lock.release());
    }
    EXPECT_TRUE(lock.finalize(budget) || !foreign.attaches);
    int id = semget(probe.key, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
}

TEST_F(BinaryLockTest, PlainCreatorsSetIsJoinedByTheUnboundedCreateToo) {
  SetProbe probe(keyFile_);
  ASSERT_TRUE(setLockValue(makeRawSet(probe.key, 2), 1));
  BinaryLock lock;
  ASSERT_TRUE(lock.create(keyFile_, kProject));
  EXPECT_EQ(probe.value(0), 1);
  EXPECT_TRUE(lock.wait());
  EXPECT_TRUE(lock.release());
}

TEST_F(BinaryLockTest, LockHeldForGoodCostsOneBudgetAndThenNoWaitAtAll) {
  ReportingChild holder = forkHolder(keyFile_);
  ASSERT_NE(holder.pid, -1);
  SetProbe probe(keyFile_);
  WaitBudget budget(std::chrono::milliseconds(300));
  BinaryLock lock;
  EXPECT_TRUE(lock.create(keyFile_, kProject, budget)) << "a held lock must not keep a user out";
  EXPECT_EQ(probe.value(0), 2);
  EXPECT_EQ(lock.wait(budget), LockWait::kTimedOut);
  EXPECT_TRUE(budget.spent());
  EXPECT_EQ(lock.wait(budget), LockWait::kTimedOut);
  EXPECT_TRUE(lock.finalize(budget));
  EXPECT_EQ(probe.value(0), 1) << "finalize past the budget still lowers the count";
  EXPECT_EQ(probe.value(1), 0) << "the holder still holds it";
  kill(holder.pid, SIGKILL);
  waitpid(holder.pid, nullptr, 0);
}

// The pid of a semaphore's last operation is stamped by any operation,
// even one that changes nothing: a user can make it name a process that
// died while someone else holds the lock. The held lock stays held.
TEST_F(BinaryLockTest, LastOperationsPidOfADeadProcessNeverFreesAHeldLock) {
  ReportingChild holder = forkHolder(keyFile_);
  ASSERT_NE(holder.pid, -1);
  SetProbe probe(keyFile_);
  const int setId = semget(probe.key, 0, 0);
  ASSERT_NE(setId, -1);
  pid_t stamper = fork();
  if (stamper == 0) {
    sembuf nothing{1, 0, IPC_NOWAIT};  // waits for zero: the held lock is 0
    _exit(semop(setId, &nothing, 1) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(stamper, &status, 0), stamper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(semctl(setId, 1, GETPID), stamper);

  WaitBudget budget(std::chrono::milliseconds(300));
  BinaryLock lock;
  ASSERT_TRUE(lock.create(keyFile_, kProject, budget));
  EXPECT_EQ(lock.wait(budget), LockWait::kTimedOut);
  EXPECT_EQ(lock.wait(budget), LockWait::kTimedOut);
  EXPECT_EQ(probe.value(1), 0) << "the holder's lock was freed";
  EXPECT_TRUE(lock.finalize(budget));
  EXPECT_EQ(probe.value(0), 1) << "this user's count was given back";
  kill(holder.pid, SIGKILL);
  waitpid(holder.pid, nullptr, 0);
}

// Anyone may set the user count; a user whose unit was taken so still
// leaves, and removes the set the count calls unused.
TEST_F(BinaryLockTest, CountZeroedBySomeoneElseStillLetsTheLastUserLeave) {
  WaitBudget budget(std::chrono::seconds(2));
  BinaryLock lock;
  ASSERT_TRUE(lock.create(keyFile_, kProject, budget));
  ASSERT_EQ(semctl(lock.identifier(), 0, SETVAL, 0), 0);
  EXPECT_TRUE(lock.finalize(budget));
  EXPECT_FALSE(SetProbe(keyFile_).exists());
}

TEST_F(BinaryLockTest, SetRemovedUnderAUserIsReportedGone) {
  WaitBudget budget(std::chrono::seconds(2));
  BinaryLock lock;
  ASSERT_TRUE(lock.create(keyFile_, kProject, budget));
  ASSERT_EQ(semctl(lock.identifier(), 0, IPC_RMID), 0);
  EXPECT_EQ(lock.wait(budget), LockWait::kGone);
  EXPECT_FALSE(lock.finalize(budget));
  EXPECT_EQ(lock.identifier(), -1);
}

// A peer that acts between the creator's exclusive semget and its
// initialisation: what it did must survive the initialisation.
struct CreationWindowPeer {
  const char* act;
  void (*inWindow)(int setId);
  int countAfter;
  int lockAfter;
};

const CreationWindowPeer kCreationWindowPeers[] = {
    {"counts itself, as a plain peer attaching does",
     [](int setId) {
       sembuf count{0, 1, IPC_NOWAIT};
       semop(setId, &count, 1);
     },
     2, 1},
    {"sets the lock to 1, as a plain peer that believes it created the set does",
     [](int setId) { semctl(setId, 1, SETVAL, 1); }, 1, 1},
};

TEST_F(BinaryLockTest, CreatorKeepsWhatAPeerDidInTheCreationWindow) {
  for (const CreationWindowPeer& peer : kCreationWindowPeers) {
    SCOPED_TRACE(peer.act);
    SetProbe probe(keyFile_);
    testing::afterExclusiveCreation = peer.inWindow;
    BinaryLock lock;
    const bool created = lock.create(keyFile_, kProject);
    testing::afterExclusiveCreation = nullptr;
    ASSERT_TRUE(created);
    EXPECT_EQ(probe.value(0), peer.countAfter);
    EXPECT_EQ(probe.value(1), peer.lockAfter);
    int id = semget(probe.key, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
}

TEST_F(BinaryLockTest, RetireRemovesTheSetOfALastUserAndKeepsUsingAShared) {
  SetProbe probe(keyFile_);
  WaitBudget budget(std::chrono::seconds(2));
  {
    BinaryLock alone;
    ASSERT_TRUE(alone.create(keyFile_, kProject, budget));
    EXPECT_TRUE(alone.retire(budget));
    EXPECT_FALSE(probe.exists());
    EXPECT_EQ(alone.wait(budget), LockWait::kUnusable);
  }
  BinaryLock other;
  BinaryLock retiring;
  ASSERT_TRUE(other.create(keyFile_, kProject, budget));
  ASSERT_TRUE(retiring.create(keyFile_, kProject, budget));
  EXPECT_TRUE(retiring.retire(budget));
  EXPECT_EQ(probe.value(0), 1);
  EXPECT_EQ(retiring.wait(budget), LockWait::kTaken) << "a retired lock still excludes";
  EXPECT_EQ(probe.value(1), 0);
  EXPECT_TRUE(retiring.release());
  EXPECT_TRUE(retiring.finalize(budget));
  EXPECT_EQ(probe.value(0), 1) << "the count was lowered once, at the retirement";
  EXPECT_TRUE(other.finalize(budget));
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
