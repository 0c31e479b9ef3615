#include "kest/binary_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace kest {

namespace testing {
void (*afterExclusiveCreation)(int setId) = nullptr;
}  // namespace testing

namespace {

#if !VALIDATOR_SYSTEM_DEFINES_SEMUN
// semctl's optional argument: macOS's <sys/sem.h> defines it, Linux leaves
// it to the caller.
union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};
#endif

constexpr unsigned short kUserCount = 0;
constexpr unsigned short kLock = BinaryLock::kLockSemaphore;
constexpr int kSetPermissions = 0666;
// Attaching can race with the last user removing the set, or with a signal;
// each such loss starts over, a bounded number of times.
constexpr int kCreateAttempts = 100;
// A creator initialises the set right after creating it; one that has not
// done so within this time is taken to be dead. Bounded callers give it a
// quarter of what they have left, at most this.
constexpr std::chrono::seconds kInitialisationGrace{5};
constexpr std::chrono::microseconds kInitialisationPoll{200};
// A bounded wait tries again after a pause that doubles from the first to
// the longest.
constexpr std::chrono::microseconds kFirstRetryPause{50};
constexpr std::chrono::milliseconds kLongestRetryPause{20};

constexpr int kTriesBeforeSleeping = 256;

using Clock = WaitBudget::Clock;

void sleepFor(Clock::duration length) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
  timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  nanosleep(&pause, nullptr);
}

bool setIsGone(int error) { return error == EIDRM || error == EINVAL || error == ENOENT; }

LockWait classify(int error) {
  if (error == 0) return LockWait::kTaken;
  if (error == EAGAIN) return LockWait::kTimedOut;
  return setIsGone(error) ? LockWait::kGone : LockWait::kUnusable;
}

// Runs the operations until they succeed or the deadline passes; after the
// deadline they are tried once more. They never block in the kernel: macOS
// has no timed semop, so each try is IPC_NOWAIT and a failed one sleeps a
// little longer than the last, never past the deadline. The same code runs
// on every system, so the lock's tests run what ships.
// Returns 0 or the errno of the last try (EAGAIN when the time ran out).
int operateUntil(int setId, const sembuf* operations, std::size_t count,
                 Clock::time_point deadline) {
  std::array<sembuf, 3> attempt{};
  std::copy(operations, operations + count, attempt.begin());
  for (std::size_t i = 0; i < count; ++i) attempt[i].sem_flg |= IPC_NOWAIT;
  Clock::duration pause = kFirstRetryPause;
  for (;;) {
    if (semop(setId, attempt.data(), count) == 0) return 0;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) return error;
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return EAGAIN;
    sleepFor(std::min(pause, left));
    pause = std::min<Clock::duration>(pause * 2, kLongestRetryPause);
  }
}

// The creator frees the lock and counts itself in one semop, which stamps
// sem_otime: that is how the others see that the set is ready. It adds to
// what is there and never overwrites a value: a peer may already have
// counted itself, or (following the plain algorithm) set the lock to 1; then
// only the count is raised. The same serves a latecomer that finds a set
// its creator never initialised.
bool initialiseAsCreator(int setId) {
  sembuf operations[3] = {{kLock, 0, IPC_NOWAIT}, {kLock, 1, 0}, {kUserCount, 1, IPC_NOWAIT}};
  if (semop(setId, operations, 3) == 0) return true;
  if (errno != EAGAIN) return false;
  sembuf count{kUserCount, 1, IPC_NOWAIT};
  return semop(setId, &count, 1) == 0;
}

enum class Readiness { kReady, kGone, kNeverInitialised, kUnusable };

// Ready once any semop has run on the set, or once its lock holds a value:
// a peer following the plain algorithm only sets it (SETVAL), which leaves
// sem_otime at 0.
Readiness waitUntilInitialised(int setId, Clock::time_point graceEnd) {
  for (;;) {
    semid_ds status{};
    semun argument{};
    argument.buf = &status;
    if (semctl(setId, 0, IPC_STAT, argument) == -1) {
      return setIsGone(errno) ? Readiness::kGone : Readiness::kUnusable;
    }
    if (status.sem_nsems < 2) return Readiness::kUnusable;
    if (status.sem_otime != 0) return Readiness::kReady;
    int lock = semctl(setId, kLock, GETVAL);
    if (lock == -1) return setIsGone(errno) ? Readiness::kGone : Readiness::kUnusable;
    if (lock != 0) return Readiness::kReady;
    if (Clock::now() >= graceEnd) return Readiness::kNeverInitialised;
    sleepFor(kInitialisationPoll);
  }
}

// Counts one more user, at a moment when the lock is free: a finalize that
// holds the lock while it decides to remove the set can then never remove it
// under a newcomer's feet. A lock still held at the deadline was held past
// the caller's budget, not by a finalize: the count is raised without it.
enum class JoinResult { kJoined, kGone, kFailed };

JoinResult joinInitialisedSet(int setId, Clock::time_point deadline) {
  const sembuf operations[3] = {
      {kLock, -1, SEM_UNDO}, {kUserCount, 1, IPC_NOWAIT}, {kLock, 1, SEM_UNDO}};
  int error = operateUntil(setId, operations, 3, deadline);
  if (error == EAGAIN) {
    sembuf count{kUserCount, 1, IPC_NOWAIT};
    error = semop(setId, &count, 1) == 0 ? 0 : errno;
  }
  if (error == 0) return JoinResult::kJoined;
  return setIsGone(error) ? JoinResult::kGone : JoinResult::kFailed;
}

enum class AttachResult { kAttached, kRetry, kFailed };

AttachResult attachOnce(key_t key, Clock::time_point deadline, Clock::time_point graceEnd,
                        int& attached) {
  int setId = semget(key, 2, IPC_CREAT | IPC_EXCL | kSetPermissions);
  if (setId != -1) {
    if (testing::afterExclusiveCreation != nullptr) testing::afterExclusiveCreation(setId);
    if (!initialiseAsCreator(setId)) return AttachResult::kFailed;
    attached = setId;
    return AttachResult::kAttached;
  }
  if (errno != EEXIST) return AttachResult::kFailed;
  setId = semget(key, 0, 0);
  if (setId == -1) return errno == ENOENT ? AttachResult::kRetry : AttachResult::kFailed;
  switch (waitUntilInitialised(setId, graceEnd)) {
    case Readiness::kGone:
      return AttachResult::kRetry;
    case Readiness::kUnusable:
      return AttachResult::kFailed;
    case Readiness::kNeverInitialised:
      if (initialiseAsCreator(setId)) {
        attached = setId;
        return AttachResult::kAttached;
      }
      return setIsGone(errno) ? AttachResult::kRetry : AttachResult::kFailed;
    case Readiness::kReady:
      break;
  }
  switch (joinInitialisedSet(setId, deadline)) {
    case JoinResult::kJoined:
      attached = setId;
      return AttachResult::kAttached;
    case JoinResult::kGone:
      return AttachResult::kRetry;
    case JoinResult::kFailed:
      break;
  }
  return AttachResult::kFailed;
}

}  // namespace

BinaryLock::~BinaryLock() {
  if (semaphoreSetId_ != -1) finalize();
  semaphoreSetId_ = -1;
}

bool BinaryLock::create(std::string path, int projectId) {
  WaitBudget unlimited = WaitBudget::unlimited();
  return create(std::move(path), projectId, unlimited);
}

bool BinaryLock::create(std::string path, int projectId, WaitBudget& budget) {
  if (semaphoreSetId_ != -1) return true;
  key_t key = ftok(path.c_str(), projectId);
  if (key == -1) return false;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + budget.remaining();
  const Clock::time_point graceEnd =
      start + std::min<Clock::duration>(kInitialisationGrace, budget.remaining() / 4);
  AttachResult result = AttachResult::kRetry;
  for (int attempt = 0; attempt < kCreateAttempts && result == AttachResult::kRetry; ++attempt) {
    result = attachOnce(key, deadline, graceEnd, semaphoreSetId_);
  }
  budget.chargeSince(start);
  if (result != AttachResult::kAttached) semaphoreSetId_ = -1;
  counted_ = result == AttachResult::kAttached;
  return counted_;
}

bool BinaryLock::waitBlocking() {
  // A release hands the lock straight to a sleeping waiter, which must then be
  // scheduled before anyone can go on: with many writers every record would
  // cost a context switch. Trying a while first lets a writer on another CPU
  // take the lock as soon as it is free; only then does it queue up.
  for (int tries = 0; tries < kTriesBeforeSleeping; ++tries) {
    sched_yield();
    if (takeAtOnce()) return true;
    if (errno != EAGAIN) return false;
  }
  sembuf operation{kLock, -1, SEM_UNDO};
  return semop(semaphoreSetId_, &operation, 1) == 0;
}

LockWait BinaryLock::waitWithin(WaitBudget& budget) {
  if (errno != EAGAIN && errno != EINTR) return classify(errno);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + budget.remaining();
  int error = EAGAIN;
  for (int tries = 0; tries < kTriesBeforeSleeping && Clock::now() < deadline; ++tries) {
    sched_yield();
    if (takeAtOnce()) {
      error = 0;
      break;
    }
    error = errno;
    if (error != EAGAIN && error != EINTR) break;
  }
  if (error == EAGAIN || error == EINTR) {
    const sembuf operation{kLock, -1, SEM_UNDO};
    error = operateUntil(semaphoreSetId_, &operation, 1, deadline);
  }
  budget.chargeSince(start);
  return classify(error);
}

bool BinaryLock::finalize() {
  WaitBudget unlimited = WaitBudget::unlimited();
  return finalize(unlimited);
}

bool BinaryLock::finalize(WaitBudget& budget) { return leave(budget, false); }

bool BinaryLock::retire(WaitBudget& budget) { return leave(budget, true); }

bool BinaryLock::leave(WaitBudget& budget, bool keepUsing) {
  if (semaphoreSetId_ == -1) return true;
  const int setId = semaphoreSetId_;
  semaphoreSetId_ = -1;
  if (!counted_) return true;  // retired: its count was lowered then
  counted_ = false;
  // Lowering the count and deciding on removal happen while holding the lock,
  // so that no create() can join between the decision and the removal. A lock
  // held past the budget is not held by a finalize: go on without it.
  const Clock::time_point start = Clock::now();
  const sembuf take{kLock, -1, SEM_UNDO};
  const int error = operateUntil(setId, &take, 1, start + budget.remaining());
  budget.chargeSince(start);
  if (setIsGone(error)) return false;
  const bool holding = error == 0;
  sembuf giveBack{kLock, 1, SEM_UNDO};
  sembuf leaveCount{kUserCount, -1, IPC_NOWAIT};
  // A count already at 0 had this user's unit taken from it by someone
  // else (anyone may set it): there is nothing left to give back, and the
  // set is as unused as the count says.
  if (semop(setId, &leaveCount, 1) != 0 && errno != EAGAIN) {
    if (holding) semop(setId, &giveBack, 1);
    return false;
  }
  if (semctl(setId, kUserCount, GETVAL) != 0) {
    if (holding) semop(setId, &giveBack, 1);
    if (keepUsing) semaphoreSetId_ = setId;
    return true;
  }
  return semctl(setId, 0, IPC_RMID) == 0;
}

}  // namespace kest
