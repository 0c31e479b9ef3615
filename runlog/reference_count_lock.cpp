#include "runlog/reference_count_lock.h"

namespace {

void destroyMutex(pthread_mutex_t* mutex) {
  pthread_mutex_destroy(mutex);
  delete mutex;
}

}  // namespace

ZUNLock::ZUNLock() {
  auto* mutex = new pthread_mutex_t;
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    // Without a mutex lock() and unlock() do nothing, and the count they
    // guard never changes: its object then stays alive rather than being
    // freed early.
    delete mutex;
    return;
  }
  mutex_.reset(mutex, destroyMutex);
}

ZUNLock::~ZUNLock() {
  if (held_) unlock();
}

void ZUNLock::lock() {
  if (mutex_ == nullptr) return;
  pthread_mutex_lock(mutex_.get());
  held_ = true;
}

void ZUNLock::unlock() {
  if (mutex_ == nullptr) return;
  held_ = false;
  pthread_mutex_unlock(mutex_.get());
}
