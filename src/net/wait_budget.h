// How long a whole run may spend waiting out rate limits. A server that answers "come back in a
// minute" to everything would otherwise hold a run of a thousand documents for a day: once the
// budget is spent, a request told to wait fails instead. Shared by every client of the run.
#pragma once

#include <chrono>
#include <mutex>

namespace docferry::net {

class WaitBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitBudget(std::chrono::milliseconds limit) : limit_(limit) {}

  // Takes a wait of `delay` from now out of the budget. Waits that overlap (several requests
  // held by the same pause) count once, as the time the run was held. False, and nothing
  // taken, when the wait would pass the budget.
  bool Take(std::chrono::milliseconds delay, Clock::time_point now = Clock::now());

  std::chrono::milliseconds limit() const { return limit_; }
  std::chrono::milliseconds spent() const;

 private:
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds spent_{0};
  Clock::time_point heldUntil_{};
};

}  // namespace docferry::net
