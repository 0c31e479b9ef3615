// Time a caller is willing to spend, over many calls, waiting for something
// another process holds. Each bounded call charges what it spent; once the
// budget is spent, bounded calls still try but never wait.
#pragma once

#include <chrono>

namespace kest {

class WaitBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitBudget(Clock::duration total) : remaining_(total) {}
  // So long that nothing a lock does ever reaches it: the blocking behaviour.
  static WaitBudget unlimited() { return WaitBudget(std::chrono::hours(24 * 365)); }

  Clock::duration remaining() const { return remaining_; }
  bool spent() const { return remaining_ <= Clock::duration::zero(); }

  // Charges the time from `start` until now.
  void chargeSince(Clock::time_point start) {
    remaining_ -= Clock::now() - start;
    if (remaining_ < Clock::duration::zero()) remaining_ = Clock::duration::zero();
  }

 private:
  Clock::duration remaining_;
};

}  // namespace kest
