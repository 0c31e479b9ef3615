// Linked into a variant of the validator only: its run log's first creation
// of the lock pauses between the exclusive semget and the initialisation
// until a peer has counted itself in the new set, so that a test can put a
// peer into that window.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "kest/binary_lock.h"

namespace {

// A hang guard only: the test's peer joins long before.
constexpr int kPollLimit = 120'000;  // of 1 ms

void waitForAPeer(int setId) {
  for (int poll = 0; poll < kPollLimit && semctl(setId, 0, GETVAL) < 1; ++poll) usleep(1000);
}

[[maybe_unused]] const bool installed = [] {
  kest::testing::afterExclusiveCreation = waitForAPeer;
  return true;
}();

}  // namespace
