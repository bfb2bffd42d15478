/*
 * Charges overlapping waits once by remembering the latest moment already paid for, under one
 * mutex.
 */
#include "net/wait_budget.h"

#include <algorithm>

namespace docferry::net {

bool WaitBudget::Take(std::chrono::milliseconds delay, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point until = now + delay;
  const Clock::time_point from = std::max(now, heldUntil_);
  // With the run already held 10 s ahead, a 15 s delay adds 5 s and an 8 s one nothing.
  auto added = until > from ? std::chrono::ceil<std::chrono::milliseconds>(until - from) : std::chrono::milliseconds(0);
  if (spent_ + added > limit_) return false;
  spent_ += added;
  heldUntil_ = std::max(heldUntil_, until);
  return true;
}

std::chrono::milliseconds WaitBudget::spent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return spent_;
}

}  // namespace docferry::net
