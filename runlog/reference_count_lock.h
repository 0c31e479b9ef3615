// ZUNLock: the in-process mutex that guards the reference count of one
// run-log object. The log file's own lock, shared between processes, is
// kest::BinaryLock.
#pragma once

#include <pthread.h>

#include <memory>

class ZUNLock {
 public:
  // Creates and initialises its own mutex, default attributes.
  ZUNLock();
  // Unlocks first when still held, then destroys the mutex.
  virtual ~ZUNLock();
  ZUNLock(const ZUNLock&) = delete;
  ZUNLock& operator=(const ZUNLock&) = delete;

  // Non-recursive: locking twice from one thread blocks it. Both do nothing
  // when there is no mutex.
  void lock();
  void unlock();
  // True between lock and unlock.
  bool isLocked() const { return held_; }

 private:
  std::shared_ptr<pthread_mutex_t> mutex_;
  bool held_ = false;
};
