#include "kest/binary_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <sched.h>

#include <cerrno>
#include <ctime>

namespace kest {

namespace {

// Linux leaves the definition of this argument to the caller.
union SemctlArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

constexpr unsigned short kUserCount = 0;
constexpr unsigned short kLock = 1;
constexpr int kSetPermissions = 0666;
// Attaching can race with the last user removing the set, or with a signal;
// each such loss starts over, a bounded number of times.
constexpr int kCreateAttempts = 100;
// A creator initialises the set right after creating it; one that has not
// done so within this time is taken to be dead.
constexpr long kInitialisationPollNs = 200'000;
constexpr int kInitialisationPolls = 25'000;  // 5 s

constexpr int kTriesBeforeSleeping = 256;

bool setIsGone(int error) { return error == EIDRM || error == EINVAL || error == ENOENT; }

// The creator starts both semaphores from a known 0 and then, in one semop,
// frees the lock and counts itself. A semop (unlike SETVAL) stamps sem_otime,
// which is how the other processes see that the set is ready.
bool initialiseAsCreator(int setId) {
  unsigned short zeros[2] = {0, 0};
  SemctlArgument argument{};
  argument.array = zeros;
  if (semctl(setId, 0, SETALL, argument) == -1) return false;
  sembuf operations[2] = {{kLock, 1, 0}, {kUserCount, 1, IPC_NOWAIT}};
  return semop(setId, operations, 2) == 0;
}

enum class Readiness { kReady, kGone, kNeverInitialised };

Readiness waitUntilInitialised(int setId) {
  for (int poll = 0; poll < kInitialisationPolls; ++poll) {
    semid_ds status{};
    SemctlArgument argument{};
    argument.buf = &status;
    if (semctl(setId, 0, IPC_STAT, argument) == -1) {
      return setIsGone(errno) ? Readiness::kGone : Readiness::kNeverInitialised;
    }
    if (status.sem_otime != 0) return Readiness::kReady;
    timespec pause{0, kInitialisationPollNs};
    nanosleep(&pause, nullptr);
  }
  return Readiness::kNeverInitialised;
}

// Counts one more user, but only at a moment when the lock is free: a
// finalize that holds the lock while it decides to remove the set can then
// never remove it under a newcomer's feet.
enum class JoinResult { kJoined, kGone, kFailed };

JoinResult joinInitialisedSet(int setId) {
  sembuf operations[3] = {{kLock, -1, SEM_UNDO}, {kUserCount, 1, IPC_NOWAIT}, {kLock, 1, SEM_UNDO}};
  for (;;) {
    if (semop(setId, operations, 3) == 0) return JoinResult::kJoined;
    if (errno == EINTR) continue;
    return setIsGone(errno) ? JoinResult::kGone : JoinResult::kFailed;
  }
}

}  // namespace

BinaryLock::~BinaryLock() {
  if (semaphoreSetId_ != -1) finalize();
  semaphoreSetId_ = -1;
}

bool BinaryLock::create(std::string path, int projectId) {
  if (semaphoreSetId_ != -1) return true;
  key_t key = ftok(path.c_str(), projectId);
  if (key == -1) return false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int setId = semget(key, 2, IPC_CREAT | IPC_EXCL | kSetPermissions);
    if (setId != -1) {
      if (!initialiseAsCreator(setId)) return false;
      semaphoreSetId_ = setId;
      return true;
    }
    if (errno != EEXIST) return false;
    setId = semget(key, 0, 0);
    if (setId == -1) {
      if (errno == ENOENT) continue;  // removed since; create it afresh
      return false;
    }
    Readiness readiness = waitUntilInitialised(setId);
    if (readiness == Readiness::kGone) continue;
    if (readiness == Readiness::kNeverInitialised) return false;
    JoinResult joined = joinInitialisedSet(setId);
    if (joined == JoinResult::kJoined) {
      semaphoreSetId_ = setId;
      return true;
    }
    if (joined == JoinResult::kFailed) return false;
  }
  return false;
}

bool BinaryLock::wait() {
  if (semaphoreSetId_ == -1) return false;
  // A release hands the lock straight to a sleeping waiter, which must then be
  // scheduled before anyone can go on: with many writers every record would
  // cost a context switch. Trying a while first lets a writer on another CPU
  // take the lock as soon as it is free; only then does it queue up.
  sembuf attempt{kLock, -1, SEM_UNDO | IPC_NOWAIT};
  for (int tries = 0; tries < kTriesBeforeSleeping; ++tries) {
    if (semop(semaphoreSetId_, &attempt, 1) == 0) return true;
    if (errno != EAGAIN) return false;
    sched_yield();
  }
  sembuf operation{kLock, -1, SEM_UNDO};
  return semop(semaphoreSetId_, &operation, 1) == 0;
}

bool BinaryLock::release() {
  if (semaphoreSetId_ == -1) return false;
  sembuf operation{kLock, 1, SEM_UNDO};
  return semop(semaphoreSetId_, &operation, 1) == 0;
}

bool BinaryLock::finalize() {
  if (semaphoreSetId_ == -1) return true;
  int setId = semaphoreSetId_;
  semaphoreSetId_ = -1;
  // Lowering the count and deciding on removal happen while holding the lock,
  // so that no create() can join between the decision and the removal.
  sembuf leave[2] = {{kLock, -1, SEM_UNDO}, {kUserCount, -1, IPC_NOWAIT}};
  int result;
  do {
    result = semop(setId, leave, 2);
  } while (result == -1 && errno == EINTR);
  if (result == -1) return false;
  if (semctl(setId, kUserCount, GETVAL) != 0) {
    sembuf unlock{kLock, 1, SEM_UNDO};
    semop(setId, &unlock, 1);
    return true;
  }
  return semctl(setId, 0, IPC_RMID) == 0;
}

}  // namespace kest
