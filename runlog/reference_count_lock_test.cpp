#include "runlog/reference_count_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ZUNLock, HeldFlagFollowsLockAndUnlock) {
  ZUNLock lock;
  EXPECT_FALSE(lock.isLocked());
  lock.lock();
  EXPECT_TRUE(lock.isLocked());
  lock.unlock();
  EXPECT_FALSE(lock.isLocked());
}

TEST(ZUNLock, ExcludesASecondThreadUntilUnlocked) {
  ZUNLock lock;
  std::atomic<bool> entered{false};
  lock.lock();
  std::thread other([&] {
    lock.lock();
    entered = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  lock.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
