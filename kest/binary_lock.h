// A named lock shared by every thread of every process that names the same
// file: a System V semaphore set of two semaphores, keyed by ftok(path, id).
//   semaphore 0: how many BinaryLock objects, in all processes, are attached;
//   semaphore 1: the lock itself, 1 when free and 0 when held.
// The lock is neither recursive nor timed: a thread that calls wait() twice
// without release() blocks itself for good.
#pragma once

#include <string>

namespace kest {

class BinaryLock {
 public:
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

  // Takes the lock, blocking while another holder has it. True only when the
  // lock is now held by the caller; false when not created, interrupted, or
  // the set is gone. A holder that dies is undone by the kernel.
  bool wait();

  // Gives the lock back. True unless the semaphore operation failed.
  bool release();

  // Detaches, removing the set when this was its last user. Must not be called
  // while this thread holds the lock. True on a not-created lock; false when
  // the user count could not be lowered or the removal failed. The lock is
  // not created afterwards in every case.
  bool finalize();

  // The semaphore set identifier, or -1 when not created.
  int identifier() const { return semaphoreSetId_; }

 private:
  int semaphoreSetId_ = -1;
};

}  // namespace kest
