// A named lock shared by every thread of every process that names the same
// file: a System V semaphore set of two semaphores, keyed by ftok(path, id).
//   semaphore 0: how many BinaryLock objects, in all processes, are attached;
//   semaphore 1: the lock itself, 1 when free and 0 when held.
// The lock is not recursive: a thread that calls wait() twice without
// release() blocks itself for good. Every blocking operation also has a form
// bounded by a WaitBudget, for a process that must not be held up by whoever
// else can reach the set (its mode is 0666).
#pragma once

#include <sys/sem.h>

#include <cerrno>
#include <string>

#include "kest/wait_budget.h"

namespace kest {

// How a bounded wait ended.
enum class LockWait {
  kTaken,     // the caller holds the lock
  kTimedOut,  // someone held it until the budget ran out
  kGone,      // the set was removed; a new create() may find or make another
  kUnusable,  // not created, or the set is not one this lock can use
};

class BinaryLock {
 public:
  // The lock's semaphore in the set (the other counts the users).
  static constexpr unsigned short kLockSemaphore = 1;

  BinaryLock() = default;
  // Finalizes when still attached.
  ~BinaryLock();

  BinaryLock(const BinaryLock&) = delete;
  BinaryLock& operator=(const BinaryLock&) = delete;

  // Attaches to the set named by an existing file's path and a project
  // number, creating it when it does not exist yet. Only the process whose
  // creation was exclusive initialises the set; the others wait until it has.
  // Joining an existing set waits for a moment when the lock is free, so a
  // thread must not call create while it holds the same lock through another
  // object.
  // True when attached (also when it already was, without counting twice);
  // false leaves the lock not created, and wait() then refuses at once.
  bool create(std::string path, int projectId);
  // The same, waiting no longer than the budget allows, for a creator to
  // initialise the set or for the lock to be free; a set whose lock stays
  // held is then joined without it. A set that nobody initialised within a
  // grace period (a creator that died) is initialised here.
  bool create(std::string path, int projectId, WaitBudget& budget);

  // Takes the lock, blocking while another holder has it. True only when the
  // lock is now held by the caller; false when not created, interrupted, or
  // the set is gone. A holder that dies is undone by the kernel.
  // The free lock, the common case, costs one semop and nothing else: it is
  // tried here, inline, so that the caller returns from the kernel straight
  // into its own code.
  bool wait() {
    if (semaphoreSetId_ == -1) return false;
    return takeAtOnce() || (errno == EAGAIN && waitBlocking());
  }
  // Takes the lock, waiting no longer than the budget allows. A lock that
  // stays taken (its holder took it without undo and died, or holds it for
  // good) costs the budget once and then no wait at all: nothing any user
  // can leave in the set frees a held lock.
  LockWait wait(WaitBudget& budget) {
    if (semaphoreSetId_ == -1) return LockWait::kUnusable;
    return takeAtOnce() ? LockWait::kTaken : waitWithin(budget);
  }

  // Gives the lock back. True unless the semaphore operation failed.
  bool release() {
    if (semaphoreSetId_ == -1) return false;
    sembuf operation{kLockSemaphore, 1, SEM_UNDO};
    return semop(semaphoreSetId_, &operation, 1) == 0;
  }

  // Detaches, removing the set when this was its last user. Must not be called
  // while this thread holds the lock. True on a not-created lock; false when
  // the user count could not be lowered or the removal failed. The lock is
  // not created afterwards in every case.
  bool finalize();
  // The same, waiting no longer than the budget allows for the lock; past
  // that the count is lowered, and the set removed when it was the last
  // user, without it.
  bool finalize(WaitBudget& budget);
  // Lowers the user count now, removing the set when this was its last user,
  // for a process that is about to lose the right to remove a set it made.
  // When the set stays, wait() and release() go on using it uncounted, and a
  // later finalize only forgets it.
  bool retire(WaitBudget& budget);

  // The semaphore set identifier, or -1 when not created.
  int identifier() const { return semaphoreSetId_; }

 private:
  bool takeAtOnce() {
    sembuf attempt{kLockSemaphore, -1, SEM_UNDO | IPC_NOWAIT};
    return semop(semaphoreSetId_, &attempt, 1) == 0;
  }
  // The waits once the lock was found taken (errno tells how).
  bool waitBlocking();
  LockWait waitWithin(WaitBudget& budget);
  bool leave(WaitBudget& budget, bool keepUsing);

  int semaphoreSetId_ = -1;
  bool counted_ = false;
};

namespace testing {
// Null except in tests: called right after this process made a set
// exclusively and before it initialises it, to put a peer into that window.
extern void (*afterExclusiveCreation)(int setId);
}  // namespace testing

}  // namespace kest
